/*
 * Adds up rendering statistics and lets an engine that renders only whole blocks serve pieces of
 * any length. The adapter renders a block into its own buffers whenever they run out and copies
 * the pieces from there.
 */
#include "melvark-core/stream/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace melvark {

void Parts::add(const Parts& o) {
  voices_ns += o.voices_ns;
  resonance_ns += o.resonance_ns;
  body_ns += o.body_ns;
  mics_ns += o.mics_ns;
  eq_ns += o.eq_ns;
  room_ns += o.room_ns;
  note_starts_ns += o.note_starts_ns;
  helpers_ns += o.helpers_ns;
  note_wait_ns += o.note_wait_ns;
  note_here_ns += o.note_here_ns;
  note_ring_ns += o.note_ring_ns;
  voices += o.voices;
  partials += o.partials;
  resonance_partials += o.resonance_partials;
  pieces = std::max(pieces, o.pieces);
  body_tail += o.body_tail;
  mic_tail += o.mic_tail;
  rooms_ringing += o.rooms_ringing;
  segments += o.segments;
  note_starts += o.note_starts;
  not_ready += o.not_ready;
  engines += o.engines;
}

// Reached only when a caller asks for pieces from an engine that does not override this.
void Engine::process_piece(std::span<float>, std::span<float>) {
  std::fputs("not implemented: this engine renders whole blocks\n", stderr);
  std::abort();
}

InBlocks::InBlocks(std::unique_ptr<Engine> inner)
    : inner_(std::move(inner)), left_(kBlockFrames, 0.0f), right_(kBlockFrames, 0.0f) {}

// The offset is dropped: in piece mode the event takes effect at the start of the next block
// rendered.
void InBlocks::event(uint32_t, uint64_t packed) { inner_->event(0, packed); }

void InBlocks::event_on(uint32_t, uint8_t channel, uint64_t packed) {
  inner_->event_on(0, channel, packed);
}

void InBlocks::process(std::span<float> left, std::span<float> right) {
  inner_->process(left, right);
}

void InBlocks::process_piece(std::span<float> left, std::span<float> right) {
  for (std::size_t j = 0; j < left.size(); ++j) {
    // The cursor starts at the end, so the first frame renders a block; with pieces of 128 frames,
    // every eighth call does.
    if (cursor_ == kBlockFrames) {
      inner_->process(left_, right_);
      cursor_ = 0;
    }
    left[j] = left_[cursor_];
    right[j] = right_[cursor_];
    ++cursor_;
  }
}

}  // namespace melvark
