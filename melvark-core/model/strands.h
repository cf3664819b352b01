// The seed's strand layout: each note's first 20 partials are grouped into strands, placed as
// points in the unit disc (distance from the centre = strength, angle = phase). Nearby strands are
// coupled: while a note rings they trade energy and waver together in level and pitch. Each strand
// also carries an onset shape (a flash that settles or a bloom that grows in) and a graininess.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace melvark {

inline constexpr std::size_t kStrandCount = 20;
inline constexpr std::size_t kStrandFrames = 9;  // one layout per octave: key indices 0, 12, ..., 96
inline constexpr std::size_t kStrandKeys = 88;

// A point of the closed unit disc.
struct Point {
  double x = 0;
  double y = 0;
};

// How a cluster's partials move; each field is scaled by the coupling strength when read.
struct Motion {
  double offset_hz = 0;     // frequency offset, Hz
  double offset_cents = 0;  // pitch offset, cents
  double decay_exp = 0;     // decay exponent
};

using StrandPoints = std::array<Point, kStrandCount>;

// The seeded layout the strands are built from.
struct Layout {
  // Cluster of each strand; none for a free strand.
  std::array<std::optional<uint8_t>, kStrandCount> members{};
  std::array<StrandPoints, kStrandFrames> frames{};
  std::vector<Motion> motions;  // one per cluster, 1 to 4

  Layout(uint64_t seed, double attract);
};

// A strand's onset envelope: it sounds with the factor 1 + depth * exp(-t / time_s).
struct Swell {
  double depth = 0;
  double time_s = 0.1;
};
using StrandSwells = std::array<Swell, kStrandCount>;

// One coupled pair of strands of a note.
struct Link {
  double a = 0, b = 0;      // strand indices, a < b
  double exchange = 0;      // energy exchange strength, at most 0.85
  double rate = 0;          // exchange rate, Hz
  double phase = 0;         // exchange phase, rad
  double cents = 0;         // pitch waver depth, cents
  double tremolo = 0;       // level waver depth, at most 0.5
  double wobble_rate = 0;   // waver rate, Hz
  double wobble_phase = 0;  // waver phase, rad
};

// The per-instrument strand record, built once with the model and read-only afterwards.
struct Strands {
  struct KeyRate {
    double phase = 0;  // [0, 2*pi)
    double rate = 1;
  };

  std::array<std::optional<uint8_t>, kStrandCount> members{};
  std::array<StrandPoints, kStrandFrames> frames{};
  std::array<StrandPoints, kStrandKeys> key_offsets{};
  std::array<KeyRate, kStrandKeys> key_rates{};
  std::vector<Motion> motions;
  std::array<std::array<double, kStrandCount>, kStrandKeys> key_onsets{};
  double strength = 0;       // 0 to 16; 0 = no coupling at all
  double key_variation = 0;  // 0 to 8
  std::array<double, kStrandCount> onsets{};       // [-1, 1]: > 0 flash, < 0 bloom
  std::array<double, kStrandCount> onset_times{};  // seconds
  double depth = 0;                                // 0 to 16
  std::array<double, kStrandCount> grains{};       // [0, 1] times the texture setting

  static Strands build(uint64_t layout_seed, uint64_t variation_seed, double variation,
                       uint64_t key_seed, double spread, double key_variation, double attract,
                       double depth, double texture);

  // Position of strand j at a key index: glides between the octave frames, plus the key's own
  // departure.
  Point point(std::size_t key, std::size_t strand) const;
  // Frequency offset (Hz), pitch offset (cents) and decay exponent of the partials on strand j.
  // Free strands, and every strand without coupling, do not move.
  Motion motion(std::size_t strand) const;
  // Phase added to the partials of strand j at a key index, radians.
  double phase_angle(std::size_t key, std::size_t strand) const;
  StrandSwells swell(std::size_t key, double fundamental_hz) const;
  // The coupled pairs of one note; `chance` is a uniform number from the note's own seed.
  std::vector<Link> links(std::size_t key, double fundamental_hz, double chance) const;
};

struct StrandGains {
  std::array<double, kStrandCount> gains{};
  std::array<double, kStrandCount> cents{};
};

// The coupling of one sounding note. Keeps no state between calls: the gains at any time follow
// from the time and the energies alone. Allocation-free, for the sound thread.
struct Interaction {
  std::vector<Link> links;
  StrandSwells onsets{};

  // `energies`: a non-negative energy per strand at time t (seconds since the note started).
  StrandGains at(double t, const std::array<double, kStrandCount>& energies) const;
};

}  // namespace melvark
