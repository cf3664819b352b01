#include "melvark/live/recorder.h"

#include "melvark-core/stream/engine.h"

namespace melvark {

void Recorder::event(uint64_t /*time*/, uint64_t /*now*/, uint8_t channel, uint64_t packed) {
  const EventKind e = unpack(packed);
  const uint8_t ch = channel % 16;
  switch (e.kind()) {
    case EventKind::Kind::NoteOn: held_[ch].set(e.key() % 128, e.velocity() != 0); break;
    case EventKind::Kind::NoteOff: held_[ch].reset(e.key() % 128); break;
    case EventKind::Kind::Sustain: pedals_[ch][0] = e.value(); break;
    case EventKind::Kind::Sostenuto: pedals_[ch][1] = e.value(); break;
    case EventKind::Kind::Soft: pedals_[ch][2] = e.value(); break;
    case EventKind::Kind::Control:
    case EventKind::Kind::Volume: break;
  }
}

void Recorder::capture(std::span<const float> /*left*/, std::span<const float> /*right*/) {}

void Recorder::command(std::optional<double> /*auto_stop_s*/, bool /*arm*/) {}

void Recorder::clear_held() {
  held_ = {};
  pedals_ = {};
}

}  // namespace melvark
