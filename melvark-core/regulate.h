// Level tables of the strike by key and velocity: how far a strike stands above its ring, the
// regulation that evens the keys, and the treble's level correction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

// dB values for the 88 keys (row 0 = MIDI 21) at the measured velocities.
struct Regulation {
  std::vector<double> velocities;         // ascending, never empty
  std::vector<std::vector<double>> rows;  // 88 rows, one value per velocity

  bool operator==(const Regulation&) const = default;

  static Result<Regulation> parse(std::string_view text);

  // Value at a key (held to 21..108, no blending between keys) and a velocity (linear between
  // columns, held at the ends).
  double db(std::uint8_t key, double velocity) const;

  // The strike table smoothed along the keyboard: a running median over 7 keys, then a mean
  // over 3.
  static Regulation evened(const Regulation& strike);

  // Process-wide tables, loaded on first use; nullptr when absent (a caller reads 0 dB).
  static const Regulation* strike();
  static const Regulation* strike_evened();
  static const Regulation* built_in();
  static const Regulation* top_level();
};

}  // namespace melvark
