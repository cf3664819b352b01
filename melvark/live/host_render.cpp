/*
 * Stamps incoming events with renderer time, then renders the block in chunks, copies them out
 * under a mute ramp and advances the shared clock. Events have to come before their block's
 * render(), because their times count from the frames rendered so far.
 */
#include "melvark/live/host_render.h"

#include <algorithm>
#include <chrono>

namespace melvark {

HostRender::HostRender(std::unique_ptr<Renderer> renderer, std::shared_ptr<Clock> clock,
                       std::shared_ptr<Velocities> velocities, uint64_t latency_frames)
    : renderer_(std::move(renderer)),
      clock_(std::move(clock)),
      velocities_(std::move(velocities)),
      latency_(latency_frames) {}

void HostRender::event(uint32_t offset, uint8_t channel, uint64_t packed) {
  EventKind e = unpack(packed);
  if (e.kind() == EventKind::Kind::NoteOn && e.velocity() != 0) {
    packed = pack(EventKind::NoteOn(e.key(), velocities_->shape(e.velocity())));
  }
  // With 48000 frames rendered, an offset of 100 and a latency of 256, the event is due at frame
  // 48356.
  renderer_->schedule(offset + renderer_->rendered() + latency_, channel, packed);
}

void HostRender::render(std::span<float> left, std::span<float> right) {
  const std::size_t n = left.size();
  renderer_->take();
  Stats& stats = renderer_->stats();
  stats.callbacks.fetch_add(1, std::memory_order_relaxed);
  const float target = stats.mute.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
  // A full swing of the mute gain takes 5 ms, which is 240 frames at 48000 Hz, so muting does not
  // click.
  const float step = static_cast<float>(1.0 / (0.005 * renderer_->sample_rate()));

  for (std::size_t at = 0; at < n;) {
    const std::size_t c = std::min(kBlockFrames, n - at);
    renderer_->render(c);
    const auto l = renderer_->left(c);
    const auto r = renderer_->right(c);
    for (std::size_t i = 0; i < c; ++i) {
      mute_gain_ = mute_gain_ < target ? std::min(target, mute_gain_ + step)
                                       : std::max(target, mute_gain_ - step);
      left[at + i] = l[i] * mute_gain_;
      right[at + i] = r[i] * mute_gain_;
    }
    renderer_->done(c);
    at += c;
  }

  // fetch_add returns the count before the block, so n is added again to mark the block's end.
  const uint64_t total = clock_->frames.fetch_add(n, std::memory_order_acq_rel) + n;
  clock_->mark(total, std::chrono::steady_clock::now());
}

uint64_t HostRender::latency() const {
  return latency_ + renderer_->limiter_look() + renderer_->engine_latency();
}

}  // namespace melvark
