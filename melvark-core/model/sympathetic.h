// Sympathetic strings: every string partial of the instrument, and what a played note's
// partials set ringing among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "melvark-core/note.h"

namespace melvark {

// Strings of key indices up to this one (MIDI key 88) have dampers; the top 20 have none.
inline constexpr uint32_t kLastDamperedString = 67;

// The damped decay rate never falls below this, 1/s.
inline constexpr double kMinDampedRate = 7.675333333333333;

// One partial of one string.
struct StringPartial {
  double freq;         // Hz
  uint32_t string;     // key index 0..87
  double free_rate;    // 1/s with the damper off
  double damped_rate;  // 1/s with the damper on, at least kMinDampedRate
};

// A partial of a played note as the sympathetic model sees it.
struct FreqAmp {
  double freq;
  double amp;
};

// The partials a note sets ringing, by the kind of string they belong to.
struct SympatheticPartials {
  std::vector<Partial> with_dampers;
  std::vector<Partial> without_dampers;
};

// What the table is built from: three per-key readings of the piano.
struct StringSource {
  std::function<double(std::size_t key)> fundamental;
  std::function<double(std::size_t key)> inharmonicity;
  // (undamped, damped) decay rates, 1/s, of a partial of this key at this frequency.
  std::function<std::pair<double, double>(std::size_t key, double freq)> sustain_rates;
};

class StringTable {
 public:
  // Up to 24 partials (to 8 kHz) of each of the 88 strings.
  static StringTable build(const StringSource& source);

  // The table of a piano model (anything with fundamental, inharmonicity_of and sustain_rates
  // by key index).
  template <typename Model>
  static StringTable from_model(const Model& model) {
    return build({[&](std::size_t k) { return model.fundamental(k); },
                  [&](std::size_t k) { return model.inharmonicity_of(k); },
                  [&](std::size_t k, double f) {
                    auto [free, damped] = model.sustain_rates(k, f);
                    return std::pair<double, double>(free, damped);
                  }});
  }

  // Sorted by frequency; equal frequencies keep their order of creation.
  std::span<const StringPartial> entries() const { return entries_; }

  // String partials within 4 cents of the note's (merged) partials: each swells in over about
  // 120 ms and dies at its string's rate. The played key's own strings are skipped. At most 80
  // pairs of partials per list.
  SympatheticPartials excite(std::size_t played_key, std::span<const FreqAmp> partials,
                             double weight_dampered, double weight_free) const;

  // Every string partial up to 3 kHz within a quarter octave of the note's partials, ringing
  // softly with a seeded random phase.
  SympatheticPartials wash(std::size_t played_key, std::span<const FreqAmp> partials,
                           double weight_dampered, double weight_free, uint64_t seed) const;

 private:
  std::vector<StringPartial> entries_;
};

namespace sympathetic {

// The partials with amplitude above 0, by frequency, those within 3 cents of an earlier one
// folded into it (keeping the larger amplitude).
std::vector<FreqAmp> merge(std::span<const FreqAmp> partials);

struct DriveComponent {
  double amp;
  double decay;  // 1/s
  double phase;  // rad
};

// One frequency that drives the strings: its two strongest decay components, `first` the
// stronger.
struct Drive {
  double freq;
  DriveComponent first;
  DriveComponent second;
};

// The note's partials (amplitude above 0, decay at most 25/s) condensed into drives, partials
// within 3 cents of a drive joining it. `damped` is not read.
std::vector<Drive> drives(std::span<const Partial> partials);
// The same into `out`, with `order` as scratch; allocates only beyond their capacity, so it can
// run on the sound thread.
void drives_into(std::span<const Partial> partials, std::vector<uint32_t>& order,
                 std::vector<Drive>& out);

struct PedalChange {
  double time_s;
  bool down;
};

struct Segment {
  double start;  // seconds from the note's start
  double end;
  bool damped;   // the pedal is up
};

// The note's life [0, length) cut where the sustain pedal changes, alternating damped and free.
std::vector<Segment> pedal_segments(std::span<const PedalChange> changes, double start_s,
                                    double length_s);

}  // namespace sympathetic
}  // namespace melvark
