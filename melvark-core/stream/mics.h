// The piano's microphone stage: four perspectives (inside, player, side, ambient), each its own
// blend of the strings' direct sound, the soundboard body, the hammer knock and the sympathetic
// strings, with its own tone sections and stereo width (the ambient one with early reflections),
// mixed by level, then the blend's width and a presence peak.
//
// Real-time shape: every buffer is allocated by `Mics::from_params`; `process` allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace melvark {

class Params;

// One filter section for one channel, transposed direct form II, coefficients divided by a0.
struct Biquad {
  float a1 = 0, a2 = 0;
  float s1 = 0, s2 = 0;
  float b0 = 1, b1 = 0, b2 = 0;

  // No state left: a silent section on silent input gives silence.
  bool silent() const { return s1 == 0.0f && s2 == 0.0f; }
  void run(std::span<float> buffer);
};

namespace mics {

// RBJ cookbook sections designed in 64-bit floats (shelf slope 1), stored as 32-bit floats.
Biquad high_shelf(double f0_hz, double gain_db, double sample_rate);
Biquad low_shelf(double f0_hz, double gain_db, double sample_rate);
Biquad peak(double f0_hz, double gain_db, double q, double sample_rate);

// One section run in place over a buffer.
struct Job {
  Biquad* section = nullptr;
  float* buffer = nullptr;
  std::size_t length = 0;
};

inline constexpr std::size_t kLanes = 8;

// Up to eight jobs side by side, one per vector lane, over the shortest of their lengths. Equal
// to running them one by one, bit for bit. Needs AVX2 (see `has_avx2`).
void run_lanes_avx2(std::span<const Job> jobs);
// The portable form: the jobs one after another, each over the same shortest length.
void run_lanes_portable(std::span<const Job> jobs);
// Whether the processor has AVX2; tested once per process.
bool has_avx2();

}  // namespace mics

// Early reflections of the ambient perspective: 14 taps off a mono delay line.
struct Reflections {
  struct Tap {
    uint64_t delay = 0;  // samples
    float left = 0;
    float right = 0;
  };
  std::array<Tap, 14> taps{};
  std::vector<float> line;  // power-of-two length
  uint64_t position = 0;    // samples written
  uint64_t quiet = 0;       // consecutive zero samples written; starts at the line's length

  // Any sample of the line above 1e-9 in magnitude.
  bool ringing() const;
};

// One perspective.
struct Mic {
  std::vector<std::array<Biquad, 2>> filters;  // left, right; applied in order
  std::optional<Reflections> reflections;
  float mic_gain = 0;  // the perspective's level times its level factor
  float body = 1;
  float knock = 1;
  float sympathetic = 1;
  float width = 1;
};

class Mics {
 public:
  // The seven source signals of a block, in the engine's order.
  struct Sources {
    std::span<const float> direct_left, direct_right;
    std::span<const float> body_left, body_right;
    std::span<const float> knock;
    std::span<const float> sympathetic_left, sympathetic_right;
  };

  // None when the parameters ask for the side perspective alone, at width 1 and without
  // presence: the plain sum of the sources is then the same sound. `resolved` parameters;
  // `block_frames` is the most frames a `process` call may ask for.
  static std::optional<Mics> from_params(const Params& resolved, double sample_rate,
                                         std::size_t block_frames, uint64_t seed);

  // Renders left.size() frames (at most the block length) from the sources (each at least that
  // long) into both outputs, overwriting them. Allocates nothing.
  void process(const Sources& in, std::span<float> left, std::span<float> right);

  // A reflection line still holds sound (the engine's idle test and `mic_tail`).
  bool ringing() const;

  const std::vector<Mic>& perspectives() const { return mics_; }
  float norm() const { return norm_; }
  float width() const { return width_; }
  std::size_t block_frames() const { return scratch_.size(); }

 private:
  Mics() = default;

  std::vector<Mic> mics_;
  std::vector<std::array<std::vector<float>, 2>> outs_;
  std::vector<float> scratch_;
  bool presence_on_ = false;
  std::array<Biquad, 2> presence_filter_{};
  float norm_ = 0;
  float width_ = 1;
};

}  // namespace melvark
