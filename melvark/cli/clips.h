// The listening comparison's sound source: decoded versions of one piece held in memory, played
// in a loop, switched and jumped with a short linear crossfade; and the A-weighted level that
// their loudness is matched by.
//
// Three threads meet in a `ClipControl`: the screen's key loop writes `selected`, `paused`,
// `origin` and `seek`; the player's render-ahead thread runs the `ClipEngine`, which reads them,
// takes `seek` by an atomic exchange and writes `playhead` once per block; a MIDI sender reads
// `selected`, `paused` and `playhead`. Every cell is one lock-free atomic word, so a change takes
// effect at the engine's next block and nobody waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "melvark-core/stream/engine.h"

namespace melvark::clips {

// "None" in `origin` and `seek`: all bits set.
inline constexpr uint64_t kNone = ~uint64_t{0};
// A switch or a jump fades linearly over this many frames, whatever the rate: long enough to
// avoid a click, short enough that the new version is heard at once.
inline constexpr uint32_t kFadeFrames = 480;

// A decoded version: two channels of one length at the output rate.
struct Clip {
  std::vector<float> left;
  std::vector<float> right;
};

struct ClipCells {
  std::atomic<uint64_t> selected{0};    // the version chosen (index into the piece's versions)
  std::atomic<bool> paused{false};      // silence, standing still
  std::atomic<uint64_t> origin{kNone};  // frame a switch of version starts from
  std::atomic<uint64_t> seek{kNone};    // a one-shot jump, taken and cleared by the engine
  std::atomic<uint64_t> playhead{0};    // the engine's position after its latest block
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The shared cells, and two plain values every holder reads.
struct ClipControl {
  std::shared_ptr<ClipCells> cells = std::make_shared<ClipCells>();
  uint64_t length = 0;  // frames of sound: the shortest version
  uint64_t gap = 0;     // silent frames after the sound before the loop starts again

  ClipCells* operator->() const { return cells.get(); }
};

// Plays the clips in one loop of `length + gap` frames: the selected clip's frame, or silence
// in the gap. A change of `selected` continues at the same frame (or at `origin` when one is
// set), a `seek` goes to its frame; either fades from where the old sound was. Whole blocks only;
// MIDI events are ignored; `idle` while paused. Allocation-free and lock-free in `process`.
class ClipEngine final : public Engine {
 public:
  ClipEngine(std::vector<Clip> clips, ClipControl control);

  void event(uint32_t /*offset*/, uint64_t /*packed*/) override {}
  void process(std::span<float> left, std::span<float> right) override;
  bool idle() const override;
  // The screen resumes a paused engine through its shared cells, never by an event.
  bool stays_idle() const override { return false; }
  uint32_t active_voices() const override { return 0; }

  const std::vector<Clip>& clips() const { return clips_; }

 private:
  std::vector<Clip> clips_;
  std::shared_ptr<ClipCells> cells_;
  uint64_t length_;  // the shortest clip's frames
  uint64_t gap_;
  uint64_t current_ = 0;
  uint64_t fading_ = 0;  // the version fading out
  uint32_t fade_left_ = 0;
  uint64_t frame_ = 0;
  uint64_t fading_frame_ = 0;
};

// The A-weighted level of a clip in dB: the one-sided spectrum of each channel weighted by the
// IEC 61672 A curve (1 at 1 kHz), as 10·log10(Σ|X|²·W² / (2·N²) + 1e-30) over one FFT of the
// whole clip. Clips longer than 2^20 frames are measured in whole 65536-frame blocks whose powers
// are averaged (what is left after the last whole block is not measured).
double a_weighted_db(const Clip& clip, double rate);

}  // namespace melvark::clips
