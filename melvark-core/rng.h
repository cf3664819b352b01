// The seeded SplitMix64 stream from which every random choice of the sound is drawn.
#pragma once

#include <cstdint>

namespace melvark {

class Rng {
 public:
  static constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

  // Rng::new(seed): the stream whose state starts at seed ^ kGolden.
  explicit constexpr Rng(uint64_t seed) : state_(seed ^ kGolden) {}
  // The stream whose state is exactly `state` before the first draw.
  static constexpr Rng from_state(uint64_t state) { return Rng(state ^ kGolden); }

  constexpr uint64_t next() {
    state_ += kGolden;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // [0, 1): the top 53 bits of one draw.
  constexpr double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Sum of four uniforms, scaled: mean 0, spread near 1, bounded by +-3.464. Not Gaussian, and
  // consumers count on the bounds.
  constexpr double normal() {
    double s = uniform();
    s += uniform();
    s += uniform();
    s += uniform();
    return s * 1.732 - 3.464;
  }

  constexpr uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

}  // namespace melvark
