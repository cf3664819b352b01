// The strike's ping: the short pitched ring of high partials in the first tenth of a second,
// as band powers and ring times for a few measured keys and velocity layers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

struct Ping {
  // One measured band of one layer: ring power in dB (power decibels) and ring time in s.
  using Element = std::optional<std::array<double, 2>>;
  using Layers = std::vector<std::vector<Element>>;  // [layer][band]

  // One answer of `at`: a band with the blended linear power and ring time.
  struct Band {
    double low_hz = 0;
    double high_hz = 0;
    double power = 0;
    double time_s = 0;
    bool operator==(const Band&) const = default;
  };

  std::vector<double> velocities;                    // never empty
  std::vector<std::array<double, 2>> bands;          // (low Hz, high Hz)
  std::vector<std::pair<std::uint8_t, Layers>> notes;  // ascending key, never empty; every note
                                                     // has a layer per velocity, an element
                                                     // per band

  bool operator==(const Ping&) const = default;

  static Result<Ping> parse(std::string_view text);

  // The bands with power for any key and velocity, blended over the measured keys and layers
  // around them; the ring time is the power-weighted geometric mean.
  std::vector<Band> at(std::uint8_t key, double velocity) const;

  static const Ping* c5();
};

}  // namespace melvark
