/*
 * Keeps the number of frames a device should hold queued: dropouts raise it in steps, and a calm
 * spell, noticed at the next call, resets it.
 */
#include "melvark/live/device_queue.h"

#include <algorithm>

#include "melvark/live/player.h"

namespace melvark {

uint64_t device_queue_target(uint64_t lead, double lead_minimum_s, double rate,
                             uint64_t device_block) {
  const Lead raised = raise_lead(lead, lead_minimum_s, rate, device_block);
  return raised.frames > lead ? raised.frames - lead : 0;
}

void DeviceQueue::dropout(platform::Nanos now) {
  frames(now);  // a calm minute before this one has brought the queue back first
  // Measured from the last dropout that began a stretch: with 250 ms, dropouts at 0, 100, 200 and
  // 300 ms add steps at 0 and 300.
  const bool same = any_ && now - grew_at_ < rule_.same_stretch;
  any_ = true;
  last_ = now;
  if (same) return;
  grew_at_ = now;
  if (frames_ < rule_.most) {
    frames_ = std::min(frames_ + rule_.step, std::max(rule_.most, rule_.target));
    ++grown_by_;
  }
}

uint64_t DeviceQueue::frames(platform::Nanos now) {
  if (any_ && frames_ != rule_.target && now - last_ >= rule_.calm) {
    frames_ = rule_.target;
    grown_by_ = 0;
  }
  return frames_;
}

}  // namespace melvark
