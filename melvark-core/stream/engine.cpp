#include "melvark-core/stream/engine.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "melvark-core/cast.h"

namespace melvark {

uint64_t pack(const EventKind& event) {
  uint64_t word = event.index();
  if (event.kind() == EventKind::Kind::Volume) {
    word |= static_cast<uint64_t>(std::bit_cast<uint32_t>(event.level_db())) << 32;
    return word;
  }
  word |= static_cast<uint64_t>(event.data1()) << 8;
  word |= static_cast<uint64_t>(event.data2()) << 16;
  return word;
}

EventKind unpack(uint64_t packed) {
  const auto d1 = static_cast<uint8_t>(packed >> 8);
  const auto d2 = static_cast<uint8_t>(packed >> 16);
  switch (packed_kind(packed)) {
    case 0:
      return EventKind::NoteOn(d1, d2);
    case 1:
      return EventKind::NoteOff(d1);
    case 2:
      return EventKind::Sustain(d1);
    case 3:
      return EventKind::Sostenuto(d1);
    case 4:
      return EventKind::Soft(d1);
    case 5:
      return EventKind::Control(d1, d2);
    default:
      return EventKind::Volume(std::bit_cast<float>(static_cast<uint32_t>(packed >> 32)));
  }
}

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

void Engine::process_piece(std::span<float>, std::span<float>) {
  std::fputs("not implemented: this engine renders whole blocks\n", stderr);
  std::abort();
}

InBlocks::InBlocks(std::unique_ptr<Engine> inner)
    : inner_(std::move(inner)), left_(kBlockFrames, 0.0f), right_(kBlockFrames, 0.0f) {}

void InBlocks::event(uint32_t, uint64_t packed) { inner_->event(0, packed); }

void InBlocks::event_on(uint32_t, uint8_t channel, uint64_t packed) {
  inner_->event_on(0, channel, packed);
}

void InBlocks::process(std::span<float> left, std::span<float> right) {
  inner_->process(left, right);
}

void InBlocks::process_piece(std::span<float> left, std::span<float> right) {
  for (std::size_t j = 0; j < left.size(); ++j) {
    if (cursor_ == kBlockFrames) {
      inner_->process(left_, right_);
      cursor_ = 0;
    }
    left[j] = left_[cursor_];
    right[j] = right_[cursor_];
    ++cursor_;
  }
}

Stereo64 render_offline_watched(Engine& engine, std::span<const OfflineEvent> events,
                                double sample_rate, double tail_s, std::vector<uint64_t>* timing,
                                const std::function<bool(double)>& progress) {
  const double last = events.empty() ? 0.0 : events.back().time_s;
  const uint64_t total = saturate_cast<uint64_t>(std::ceil((last + tail_s) * sample_rate));
  const uint64_t end = saturate_cast<uint64_t>(std::ceil(last * sample_rate));

  Stereo64 out;
  out.left.reserve(static_cast<std::size_t>(total + 1025));
  out.right.reserve(static_cast<std::size_t>(total + 1025));
  std::vector<float> left(kBlockFrames, 0.0f), right(kBlockFrames, 0.0f);

  std::size_t next = 0;
  uint64_t start = 0;
  while (true) {
    uint32_t note_ons = 0;
    while (next < events.size()) {
      const OfflineEvent& e = events[next];
      const uint64_t frame = saturate_cast<uint64_t>(std::round(e.time_s * sample_rate));
      if (frame >= start + kBlockFrames) break;
      const uint32_t offset = frame > start ? static_cast<uint32_t>(frame - start) : 0;
      engine.event_on(offset, e.channel, e.packed);
      if (packed_kind(e.packed) == 0) ++note_ons;
      ++next;
    }

    const auto t0 = std::chrono::steady_clock::now();
    engine.process(left, right);
    const auto t1 = std::chrono::steady_clock::now();
    if (timing) {
      const float seconds = std::chrono::duration<float>(t1 - t0).count();
      const float load = seconds / (static_cast<float>(kBlockFrames) / static_cast<float>(sample_rate));
      uint64_t word = std::bit_cast<uint32_t>(load);
      word |= static_cast<uint64_t>(std::min<uint32_t>(note_ons, 0xFFFF)) << 32;
      word |= static_cast<uint64_t>(std::min<uint32_t>(engine.active_voices(), 0xFFFF)) << 48;
      timing->push_back(word);
    }
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      out.left.push_back(left[i]);
      out.right.push_back(right[i]);
    }
    start += kBlockFrames;

    if (next == events.size() && start > end && engine.idle()) break;
    const double fraction =
        std::min(static_cast<double>(start) / static_cast<double>(std::max<uint64_t>(end, 1)), 1.0);
    const bool go_on = progress(fraction);
    if (!(start < total + 1 && go_on)) break;
  }
  const std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(out.left.size(), total + 1));
  out.left.resize(keep);
  out.right.resize(keep);
  return out;
}

Stereo64 render_offline_timed(Engine& engine, std::span<const OfflineEvent> events,
                              double sample_rate, double tail_s, std::vector<uint64_t>* timing) {
  return render_offline_watched(engine, events, sample_rate, tail_s, timing,
                                [](double) { return true; });
}

std::vector<OfflineEvent> offline_events(const Performance& performance) {
  std::vector<OfflineEvent> out;
  out.reserve(performance.events.size());
  for (const TimedEvent& e : performance.events) {
    out.push_back({pack(e.kind), e.time_s, e.channel});
  }
  return out;
}

Rendered package(Stereo64 channels, double shortest_s, uint64_t notes, uint64_t oscillators,
                 uint32_t sample_rate) {
  const std::size_t n = std::min(channels.left.size(), channels.right.size());
  return render::finish(std::move(channels.left), std::move(channels.right), 1.0, shortest_s, n,
                        notes, oscillators, sample_rate);
}

namespace {
std::atomic<void (*)()> g_sound_thread_start{nullptr};
std::atomic<bool> g_measuring{false};
}  // namespace

void on_sound_thread_start(void (*hook)()) {
  void (*expected)() = nullptr;
  g_sound_thread_start.compare_exchange_strong(expected, hook);
}

bool run_sound_thread_start() {
  auto hook = g_sound_thread_start.load(std::memory_order_acquire);
  if (hook) hook();
  return hook != nullptr;
}

void set_measuring(bool on) { g_measuring.store(on, std::memory_order_relaxed); }
bool measuring() { return g_measuring.load(std::memory_order_relaxed); }

// Bits 15 (flush-to-zero) and 6 (denormals-are-zero) of MXCSR.
DenormalsOff::DenormalsOff() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
DenormalsOff::~DenormalsOff() { _mm_setcsr(saved_); }

}  // namespace melvark
