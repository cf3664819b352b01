// Measured note levels and partial balance by key and velocity, with dB offsets by the ratio of
// a partial's frequency to the fundamental.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

struct ToneMatch {
  std::vector<double> keys;        // MIDI keys, ascending
  std::vector<double> velocities;  // ascending
  std::vector<double> ratios;      // partial frequency / fundamental, ascending
  std::vector<std::vector<std::vector<double>>> db;  // [key][velocity][ratio]
  std::vector<std::vector<double>> level_db;         // [key][velocity]; may be empty

  bool operator==(const ToneMatch&) const = default;

  static Result<ToneMatch> parse(std::string_view text);

  // The note's level in dB, bilinear over key and velocity; 0 without levels.
  double level(std::uint8_t key, double velocity) const;
  // The offsets of one key and velocity, one per ratio.
  std::vector<double> curve(std::uint8_t key, double velocity) const;
  // The offset at any ratio, linear in the log of the ratio between entries, held at the ends.
  double at(std::span<const double> curve, double ratio) const;

  // Process-wide tables, loaded on first use; nullptr when absent.
  static const ToneMatch* c5();
  static const ToneMatch* even();
};

}  // namespace melvark
