#include "melvark-core/render.h"

#include <cassert>
#include <cmath>
#include <limits>

#include "melvark-core/cast.h"

namespace melvark {

std::string_view quality_text(QualityLevel q) {
  switch (q) {
    case QualityLevel::Draft:
      return "Draft";
    case QualityLevel::Regular:
      return "Regular";
    case QualityLevel::Final:
      return "Final";
  }
  return "Regular";
}

namespace render {

Rendered finish(std::vector<double> left, std::vector<double> right, double gain,
                double shortest_s, std::size_t frames, uint64_t notes, uint64_t oscillators,
                uint32_t sample_rate) {
  assert(left.size() >= frames && right.size() >= frames);
  constexpr double kFloor = 3.1622776601683775e-5;  // -90 dBFS
  const std::size_t shortest =
      saturate_cast<std::size_t>(std::ceil(shortest_s * static_cast<double>(sample_rate)));
  std::size_t end = frames;
  while (end > shortest) {
    if (std::fabs(left[end - 1] * gain) > kFloor || std::fabs(right[end - 1] * gain) > kFloor) break;
    --end;
  }
  end = std::max(end, std::min(frames, shortest));

  Rendered r;
  r.left.resize(end);
  r.right.resize(end);
  float peak = 0.0f;
  for (std::size_t i = 0; i < end; ++i) {
    r.left[i] = static_cast<float>(left[i] * gain);
    r.right[i] = static_cast<float>(right[i] * gain);
    // NaN compares false and so never raises the peak.
    if (std::fabs(r.left[i]) > peak) peak = std::fabs(r.left[i]);
    if (std::fabs(r.right[i]) > peak) peak = std::fabs(r.right[i]);
  }
  r.peak_dbfs = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak))
                            : -std::numeric_limits<double>::infinity();
  r.duration_seconds = sample_rate ? static_cast<double>(end) / sample_rate : 0.0;
  r.notes = notes;
  r.oscillators = oscillators;
  r.sample_rate = sample_rate;
  return r;
}

}  // namespace render
}  // namespace melvark
