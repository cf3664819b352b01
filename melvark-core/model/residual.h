// The attack residual: the part of a strike that no partial explains (hammer thump, action
// noise, soundboard ring-up), measured as level envelopes in 24 bands by key and velocity and
// rendered as band-shaped noise with random phases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

struct Residual {
  // Peak level in dB (power), peak time in s, slope of the first 0.1 s after the peak and slope
  // after that, in dB/s.
  using Envelope = std::array<double, 4>;
  using Layers = std::vector<std::vector<std::optional<Envelope>>>;  // [layer][band]

  // The two signals of one strike: the first, and a second for the stereo image (empty when
  // the spread is 0 or below).
  struct Signals {
    std::vector<float> first;
    std::vector<float> second;
  };

  std::vector<double> band_edges_hz;  // exactly 25: band b is [edge b, edge b + 1)
  std::vector<double> velocities;
  std::vector<std::pair<std::uint8_t, Layers>> notes;  // ascending key, never empty

  bool operator==(const Residual&) const = default;

  static Result<Residual> parse(std::string_view text);

  // The envelope of one band at a velocity, blended between the layers around it.
  static std::optional<Envelope> env_at(const Layers& layers, std::span<const double> velocities,
                                        double velocity, std::size_t band);

  // 0.4 s of noise for one strike. `level` is a linear amplitude factor; `low_gain` applies to
  // the bands centred below 500 Hz and `high_gain` to the others; `spread` (0 to 1) sets how
  // far the second signal's phases part from the first's. Deterministic in its arguments.
  Signals render(std::uint8_t key, double velocity, double level, double low_gain,
                 double high_gain, double sample_rate_hz, std::uint64_t seed,
                 double spread) const;
  // The same into `out`, whose buffers it reuses: a thread that renders strike after strike
  // into the same storage neither allocates nor clears it again.
  void render_into(Signals& out, std::uint8_t key, double velocity, double level,
                   double low_gain, double high_gain, double sample_rate_hz, std::uint64_t seed,
                   double spread) const;

  // The built-in table (there is no override), read on first use; nullptr when absent.
  static const Residual* c5();
};

}  // namespace melvark
