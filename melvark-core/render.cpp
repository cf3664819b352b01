/*
 * Turns stereo sound into a finished 32-bit render with its gain, length and peak settled, and
 * names the quality levels. Pieces go through Finisher::add in playing order, which applies the
 * gain and notes where the last loud frame ends, so the closing finish can cut the tail without
 * searching for it. The free finish sends a whole render through the same class as one piece.
 */
#include "melvark-core/render.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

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
  // Reached only by a value outside the enumerators, which then reads as Regular.
  return "Regular";
}

namespace render {

namespace {
// 10^(-90 / 20), compared with samples after the gain.
constexpr double kFloor = 3.1622776601683775e-5;  // -90 dBFS
}  // namespace

Finisher::Finisher(double gain, uint32_t sample_rate, std::size_t most_frames)
    : gain_(gain), most_(most_frames) {
  r_.sample_rate = sample_rate;
  r_.left.reserve(most_frames);
  r_.right.reserve(most_frames);
}

template <typename T>
void Finisher::add_frames(std::span<const T> left, std::span<const T> right) {
  assert(left.size() == right.size());
  const std::size_t at = r_.left.size();
  // The stored length never exceeds most_, so the difference cannot wrap: with room for 100 and 90
  // held, a piece of 20 adds 10.
  const std::size_t n = std::min(left.size(), most_ - at);
  r_.left.resize(at + n);
  r_.right.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) {
    const double l = static_cast<double>(left[i]) * gain_;
    const double r = static_cast<double>(right[i]) * gain_;
    r_.left[at + i] = static_cast<float>(l);
    r_.right[at + i] = static_cast<float>(r);
    // NaN compares false: a frame of no numbers is as quiet as silence.
    if (std::fabs(l) > kFloor || std::fabs(r) > kFloor) loud_end_ = at + i + 1;
  }
}

void Finisher::add(std::span<const double> left, std::span<const double> right) {
  add_frames(left, right);
}

void Finisher::add(std::span<const float> left, std::span<const float> right) {
  add_frames(left, right);
}

// Moves the channels out of the object, so it has to be the last call; the && makes callers write
// std::move.
Rendered Finisher::finish(double shortest_s, uint64_t notes, uint64_t oscillators) && {
  const std::size_t frames = r_.left.size();
  const double rate = static_cast<double>(r_.sample_rate);
  // With a shortest length of 100 frames, 500 frames loud up to 300 keep 300, and loud up to 40
  // keep 100. If only 80 arrived, all 80 stay and nothing is padded.
  const std::size_t shortest = saturate_cast<std::size_t>(std::ceil(shortest_s * rate));
  // Quiet frames go from the end only, and never below the shortest length.
  const std::size_t end = frames > shortest ? std::max(shortest, loud_end_) : frames;
  r_.left.resize(end);
  r_.right.resize(end);
  float peak = 0.0f;
  for (const std::vector<float>* channel : {&r_.left, &r_.right}) {
    for (float x : *channel) {
      if (std::fabs(x) > peak) peak = std::fabs(x);  // NaN never raises the peak
    }
  }
  // A peak of 0.5 gives about -6.02 dBFS.
  r_.peak_dbfs = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak))
                             : -std::numeric_limits<double>::infinity();
  r_.duration_seconds = r_.sample_rate ? static_cast<double>(end) / rate : 0.0;
  r_.notes = notes;
  r_.oscillators = oscillators;
  // r_ is a member, so a plain return would copy both channels.
  return std::move(r_);
}

Rendered finish(std::vector<double> left, std::vector<double> right, double gain, double shortest_s,
                std::size_t frames, uint64_t notes, uint64_t oscillators, uint32_t sample_rate) {
  assert(left.size() >= frames && right.size() >= frames);
  Finisher finisher(gain, sample_rate, frames);
  // Samples past `frames` are left out, and first() requires that each channel has that many.
  finisher.add(std::span<const double>(left).first(frames),
               std::span<const double>(right).first(frames));
  return std::move(finisher).finish(shortest_s, notes, oscillators);
}

}  // namespace render
}  // namespace melvark
