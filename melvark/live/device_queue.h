// How much sound a shared stream keeps queued in its device beyond the player's lead. It starts
// at a target and grows only where dropouts ask for it: each dropout adds a step (dropouts closer
// together than `same_stretch` are one stretch and add one step), up to a ceiling; a calm minute
// with none brings it back to the target. The keeper steps it on its thread; the numbers are
// frames.
#pragma once

#include <chrono>
#include <cstdint>

#include "melvark/platform/audio_time.h"

namespace melvark {

// The queue that makes a device's events sound as soon as the lead rules allow: what the raised
// lead for a device that takes `device_block` frames at a go exceeds the player's `lead` by
// (the device's queue is part of that latency). 0 when the lead alone is that long already.
uint64_t device_queue_target(uint64_t lead, double lead_minimum_s, double rate,
                             uint64_t device_block);

class DeviceQueue {
 public:
  struct Rule {
    uint64_t target = 0;
    uint64_t step = 0;
    uint64_t most = 0;
    platform::Nanos calm = std::chrono::seconds(60);
    platform::Nanos same_stretch = std::chrono::milliseconds(250);
  };
  explicit DeviceQueue(const Rule& rule) : rule_(rule), frames_(rule.target) {}

  // A dropout at `now`.
  void dropout(platform::Nanos now);
  // The frames to keep queued at `now`.
  uint64_t frames(platform::Nanos now);
  uint64_t target() const { return rule_.target; }
  // Dropouts that grew the queue since it was last at its target.
  uint64_t grown_by() const { return grown_by_; }

 private:
  Rule rule_;
  uint64_t frames_;
  uint64_t grown_by_ = 0;
  bool any_ = false;            // a dropout was seen
  platform::Nanos last_{0};     // the last dropout
  platform::Nanos grew_at_{0};  // the last dropout that grew the queue
};

}  // namespace melvark
