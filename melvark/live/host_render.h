// The host side of the renderer: in host mode a plug-in host's audio thread renders each of its
// blocks straight into its own buffers, with no ring and no thread of ours.
//
// Per host block, in call order, holding the player's host lock:
//   event   for each event the host delivered for the block (offset into the block)
//   render  the block, any length, cut into chunks of at most 1024 frames
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "melvark/live/player_state.h"
#include "melvark/live/renderer.h"

namespace melvark {

class HostRender {
 public:
  // `latency_frames` is added to the time of every host event.
  HostRender(std::unique_ptr<Renderer> renderer, std::shared_ptr<Clock> clock,
             std::shared_ptr<Velocities> velocities, uint64_t latency_frames);

  // Schedules an event `offset` frames into the coming block. A note-on's velocity goes through
  // the velocity table (velocity 0 stays 0).
  void event(uint32_t offset, uint8_t channel, uint64_t packed);
  // Renders left.size() frames into `left` and `right` (which holds at least as many).
  void render(std::span<float> left, std::span<float> right);
  // What to report to the host: the delay plus the limiter's look-ahead plus the newest
  // engine's own latency, in frames.
  uint64_t latency() const;

  Renderer& renderer() { return *renderer_; }

 private:
  std::unique_ptr<Renderer> renderer_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Velocities> velocities_;
  uint64_t latency_;
  float mute_gain_ = 1.0f;
};

}  // namespace melvark
