// What every offline render shares: the quality level, the finished render, and its last step.
#pragma once

#include <cstdint>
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

// Cuts the tail at or below -90 dBFS (never below `shortest_s`), applies the gain, converts to
// 32-bit float and measures the peak. Both channels hold at least `frames` frames.
Rendered finish(std::vector<double> left, std::vector<double> right, double gain,
                double shortest_s, std::size_t frames, uint64_t notes, uint64_t oscillators,
                uint32_t sample_rate);

}  // namespace render
}  // namespace melvark
