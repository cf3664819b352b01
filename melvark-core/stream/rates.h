// Sources rendered below the output rate and brought back up to it.
//
// A `RateLadder` gives each of `buses` full-rate buses (channels), or of the last few of them, a
// low-rate input at every step k = 1 .. kRateSteps, running at rate / 2^k. A source adds its
// samples into the input of the deepest step its frequency allows (`rate_step_for`); `finish`
// brings the steps up to the output rate and adds them into the buses. The steps cascade: step k is
// doubled by a half-band interpolator and summed into step k - 1, and so on up to the output rate,
// so a bus costs one interpolator per step whatever its sources and however many there are.
//
// Bands: step k carries frequencies up to kRateBand[k] of its own Nyquist frequency. Each
// interpolator is linear phase, passes the samples that fall on its input's instants unchanged
// (the half-band filter's centre tap) and filters only the ones between, and keeps its passband
// ripple and image rejection under -120 dB over that band, so that the whole path of a step,
// up to four interpolators, stays under -110 dB.
//
// Latency: each interpolator delays by half its length; every shallower step and the full-rate
// buses themselves are delayed to match, so everything `finish` puts out is `latency()` frames
// late, whichever step it came through. The latency is fixed (271 frames at any sample rate).
//
// Calls, in this order for each run of n frames at global frame `clock` (frames since the start;
// the next call's clock is clock + n):
//   begin(clock, n)     zeroes the inputs of the call
//   input(k, b) ...     sources add their samples
//   finish(out)         delays the buses, adds the steps
// Any split of the same frames into calls gives the same bits. An interpolator whose whole
// length has held only zeros is skipped, so a ladder that is never written costs its delay lines
// alone. Memory is reserved at construction; begin, input and finish never allocate.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace melvark {

// Steps below the output rate: step k in 1..kRateSteps runs at rate / 2^k.
inline constexpr std::size_t kRateSteps = 4;

// The band of step k as a fraction of its own Nyquist frequency (rate / 2^(k+1)); step 0 is the
// full rate. Deeper steps carry a narrower share: their interpolators' delay counts 2^(k-1) times
// in the latency, and they carry little of the work anyway.
inline constexpr std::array<double, kRateSteps + 1> kRateBand = {1.0, 0.8, 0.6, 0.5, 0.4};

// The highest frequency step k carries at `sample_rate`, Hz.
double rate_band_hz(std::size_t k, double sample_rate);

// The deepest step whose band holds `freq_hz` at `sample_rate` (0: only the full rate does).
std::size_t rate_step_for(double freq_hz, double sample_rate);

class RateLadder {
 public:
  // `buses` full-rate buses (channels), those from `stepped_from` on each with a low-rate input
  // at every step (the others are only delayed); calls of at most `max_frames` frames.
  // Allocates here only.
  RateLadder(std::size_t buses, std::size_t max_frames, std::size_t stepped_from = 0);

  // Frames by which the output of `finish` is late: the same for every step (shallower steps'
  // paths, and the full-rate buses themselves, are delayed to match).
  std::size_t latency() const { return latency_; }
  std::size_t buses() const { return buses_; }

  // Starts a call of n frames (at most max_frames) at global frame `clock`: zeroes the low-rate
  // inputs for it. Step k's sample m stands for global frame m * 2^k; the call owns the samples m
  // in [first(k), end(k)) with first(k) = ceil(clock / 2^k), end(k) = ceil((clock + n) / 2^k).
  // A clock other than the previous call's clock + n starts the ladder afresh (silent lines).
  void begin(uint64_t clock, std::size_t n);
  uint64_t first(std::size_t k) const { return first_[k]; }
  uint64_t end(std::size_t k) const { return end_[k]; }

  // Low-rate input of bus b (from `stepped_from` on) at step k (1..kRateSteps) for this call:
  // end(k) - first(k) samples, index m - first(k). Callers add into it.
  std::span<float> input(std::size_t k, std::size_t b);

  // Delays each full-rate bus out[b][0..n) by latency() in place and adds every step's input,
  // brought to the output rate, into it. Allocates nothing.
  void finish(std::span<float* const> out);

  // Whether anything not yet put out may be non-zero: a bus's delayed frames or a step's
  // interpolator state. False once the ladder has put out everything it was given.
  bool holds_sound() const;
  // Whether step k's interpolator ran in the last `finish` (for tests and measurements).
  bool step_ran(std::size_t k) const { return ran_[k]; }

 private:
  // One level's samples of each of its buses: level 0 is the output rate, level k step k.
  // Position i of `data` holds the level's sample base + i: the sum of its own input, placed
  // `ahead` samples late, and of the level below brought up (level 0: the bus, placed `ahead`
  // frames late).
  struct Level {
    std::size_t history = 0;  // samples kept before the call's first for the interpolator
    std::size_t ahead = 0;    // delay of the level's own input, in its samples
    std::size_t capacity = 0;
    int64_t base = 0;
    // Samples [live_from, live_to) may be non-zero; every other one is zero.
    int64_t live_from = 0, live_to = 0;
    // Samples [from, to) may now be non-zero too.
    void widen_live(int64_t from, int64_t to) {
      if (live_from >= live_to) {
        live_from = from;
        live_to = to;
      } else {
        live_from = std::min(live_from, from);
        live_to = std::max(live_to, to);
      }
    }
    std::vector<float> data;  // buses x capacity
  };
  void start(uint64_t clock);
  void make_room(std::size_t k);
  void add_inputs(std::size_t k);
  void interpolate(std::size_t k);

  // Buses at level k: all of them at the output rate, the stepped ones below it.
  std::size_t level_buses(std::size_t k) const { return k == 0 ? buses_ : buses_ - first_stepped_; }

  std::size_t buses_;
  std::size_t first_stepped_;
  std::size_t max_frames_;
  std::size_t latency_ = 0;
  std::array<Level, kRateSteps + 1> levels_;
  std::vector<float> inputs_;  // per step and bus, room for a call
  std::array<std::size_t, kRateSteps + 1> input_room_{};
  std::array<std::size_t, kRateSteps + 1> input_at_{};
  std::vector<float> scratch_;  // the interpolated samples of one call
  std::array<uint64_t, kRateSteps + 1> first_{}, end_{};
  std::array<bool, kRateSteps + 1> ran_{};
  uint64_t clock_ = 0;
  std::size_t n_ = 0;
  bool started_ = false;
};

}  // namespace melvark
