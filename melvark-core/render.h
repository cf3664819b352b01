// What every offline render shares: the quality level, the finished render, and its last step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace melvark {

enum class QualityLevel : uint8_t { Draft = 0, Regular = 1, Final = 2 };

// "Draft", "Regular", "Final": the form written into cache keys.
std::string_view quality_text(QualityLevel q);

struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
  uint64_t notes = 0;
  uint64_t oscillators = 0;
  double duration_seconds = 0;
  double peak_dbfs = 0;  // minus infinity for silence
  uint32_t sample_rate = 0;
};

namespace render {

// `finish` for sound that arrives piece by piece: each piece is made 32-bit at once and only the
// 32-bit channels are kept, so a render never holds its sound twice over. Room for `most_frames`
// is taken up front (a std::bad_alloc from the constructor means the render cannot be held), so
// growing never copies what is already there. The result is what `finish` gives for the whole.
class Finisher {
 public:
  Finisher(double gain, uint32_t sample_rate, std::size_t most_frames);

  // Both channels alike; frames past `most_frames` are passed over.
  void add(std::span<const double> left, std::span<const double> right);
  void add(std::span<const float> left, std::span<const float> right);
  std::size_t frames() const { return r_.left.size(); }

  Rendered finish(double shortest_s, uint64_t notes, uint64_t oscillators) &&;

 private:
  template <typename T>
  void add_frames(std::span<const T> left, std::span<const T> right);

  double gain_;
  std::size_t most_;
  std::size_t loud_end_ = 0;  // one past the last frame above -90 dBFS
  Rendered r_;
};

// Cuts the tail at or below -90 dBFS (never below `shortest_s`), applies the gain, converts to
// 32-bit float and measures the peak. Both channels hold at least `frames` frames.
Rendered finish(std::vector<double> left, std::vector<double> right, double gain,
                double shortest_s, std::size_t frames, uint64_t notes, uint64_t oscillators,
                uint32_t sample_rate);

}  // namespace render
}  // namespace melvark
