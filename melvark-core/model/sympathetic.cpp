/*
 * Works out how the other strings answer a played note, and prepares partial lists and pedal
 * timelines for that purpose. StringTable::build lists the partials of 88 strings in order of
 * frequency, which excite and wash depend on for their searches. The first picks close matches to
 * the note's partials, the second a wide, softer-edged neighbourhood, and both sort results by
 * whether the string has a damper. The functions in the inner namespace merge close frequencies,
 * condense decaying partials into two-stage drives and cut a note's duration at pedal changes.
 */
#include "melvark-core/model/sympathetic.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "melvark-core/rng.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace {

constexpr std::size_t kKeys = 88;
constexpr int kMaxStringPartials = 24;
constexpr double kTopStringFreq = 8000.0;

constexpr double kFourCents = 1.0023131618421728;     // 2^(4/1200)
constexpr double kQuarterOctave = 1.189207115002721;  // 2^(1/4)
constexpr double kWashTop = 3000.0;
constexpr double kSwellRate = 8.333333333333334;      // the negative twin's rate: ~120 ms swell
constexpr std::size_t kMaxPairs = 80;
// The window constants above are rounded, so a partial exactly on a window's edge computes a
// closeness of about 1e-14 instead of 0; closeness this small counts as outside.
constexpr double kEdgeCloseness = 1e-9;

double cents(double f, double ref) { return 1200.0 * pmath::log2(f / ref); }

bool has_damper(uint32_t string) { return string <= kLastDamperedString; }

std::vector<FreqAmp> sorted_sounding(std::span<const FreqAmp> partials) {
  std::vector<FreqAmp> out;
  // The test drops silent and negative partials; the ascending result is needed by the binary
  // search in wash and by the grouping in merge.
  for (const FreqAmp& p : partials)
    if (p.amp > 0.0) out.push_back(p);
  std::stable_sort(out.begin(), out.end(),
                   [](const FreqAmp& a, const FreqAmp& b) { return a.freq < b.freq; });
  return out;
}

// Keeps the 80 pairs whose first partial is loudest, loudest first; shorter lists stay as made.
void cap_pairs(std::vector<Partial>& list) {
  if (list.size() <= 2 * kMaxPairs) return;
  std::vector<std::size_t> pairs(list.size() / 2);
  // Sorting the even start indices instead of the partials keeps each swell's two halves together.
  // The list must therefore hold complete pairs, as excite pushes them.
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = 2 * i;
  std::stable_sort(pairs.begin(), pairs.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(list[a].amp) > std::fabs(list[b].amp);
  });
  std::vector<Partial> kept;
  kept.reserve(2 * kMaxPairs);
  for (std::size_t i = 0; i < kMaxPairs; ++i) {
    kept.push_back(list[pairs[i]]);
    kept.push_back(list[pairs[i] + 1]);
  }
  list = std::move(kept);
}

}  // namespace

StringTable StringTable::build(const StringSource& source) {
  StringTable table;
  table.entries_.reserve(kKeys * kMaxStringPartials);
  for (std::size_t j = 0; j < kKeys; ++j) {
    const double f0 = source.fundamental(j);
    const double b = source.inharmonicity(j);
    for (int k = 1; k <= kMaxStringPartials; ++k) {
      const double kd = static_cast<double>(k);
      const double fk = kd * f0 * std::sqrt(kd * kd * b + 1.0);
      // Frequencies rise with k for non-negative inharmonicity, so the first one past the limit
      // ends the string.
      if (fk > kTopStringFreq) break;
      auto [free, damped] = source.sustain_rates(j, fk);
      table.entries_.push_back(
          {fk, static_cast<uint32_t>(j), free, std::max(damped, kMinDampedRate)});
    }
  }
  std::stable_sort(table.entries_.begin(), table.entries_.end(),
                   [](const StringPartial& a, const StringPartial& b) { return a.freq < b.freq; });
  return table;
}

SympatheticPartials StringTable::excite(std::size_t played_key, std::span<const FreqAmp> partials,
                                        double weight_dampered, double weight_free) const {
  SympatheticPartials out;
  const double w_dampered = weight_dampered * 0.12;
  const double w_free = weight_free * 0.12;
  // Merging first keeps near-identical partials from driving the same string twice.
  for (const FreqAmp& drive : sympathetic::merge(partials)) {
    if (!(drive.amp > 0.0)) continue;
    const double lo = drive.freq / kFourCents;
    const double hi = drive.freq * kFourCents;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), lo,
                               [](const StringPartial& e, double f) { return e.freq < f; });
    for (; it != entries_.end() && it->freq <= hi; ++it) {
      const StringPartial& e = *it;
      if (e.string == played_key) continue;
      const bool dampered = has_damper(e.string);
      // Closeness is 1 in unison, 0.5 at 2 cents and 0 at 4 cents.
      const double closeness = 1.0 - 0.25 * std::fabs(cents(e.freq, drive.freq));
      if (closeness <= kEdgeCloseness) continue;
      const double g = closeness * (dampered ? w_dampered : w_free);
      if (g <= 0.0) continue;
      // The same phase at every excitation of this string partial.
      const double turns = e.freq * 0.6180339;
      // Only the fraction of a turn matters: 440 Hz gives 271.93 turns, so the phase is 0.93 of a
      // circle.
      const double phase = 2.0 * std::numbers::pi * (turns - std::floor(turns));
      const double d = dampered ? e.damped_rate : 0.0;
      auto& list = dampered ? out.with_dampers : out.without_dampers;
      // A decaying partial minus a faster one: it swells in, then dies at the string's rate.
      list.push_back({e.freq, g * drive.amp, e.free_rate, d, phase});
      // Same size, frequency and phase make the two cancel at time 0, so the string starts silent.
      // They must stay adjacent for cap_pairs.
      list.push_back({e.freq, -g * drive.amp, kSwellRate, d, phase});
    }
  }
  cap_pairs(out.with_dampers);
  cap_pairs(out.without_dampers);
  return out;
}

SympatheticPartials StringTable::wash(std::size_t played_key, std::span<const FreqAmp> partials,
                                      double weight_dampered, double weight_free,
                                      uint64_t seed) const {
  SympatheticPartials out;
  const std::vector<FreqAmp> drives = sorted_sounding(partials);
  if (drives.empty() || (weight_dampered <= 0.0 && weight_free <= 0.0)) return out;
  Rng rng = Rng::from_state(seed ^ 0x9e3779b94514e604ULL);
  for (const StringPartial& e : entries_) {
    // Entries ascend in frequency, so nothing after this one can qualify.
    if (e.freq > kWashTop) break;
    const bool dampered = has_damper(e.string);
    const double weight = dampered ? weight_dampered : weight_free;
    if (e.string == played_key || weight <= 0.0) continue;
    const double lo = e.freq / kQuarterOctave;
    const double hi = e.freq * kQuarterOctave;
    double j = 0.0;
    auto it = std::lower_bound(drives.begin(), drives.end(), lo,
                               [](const FreqAmp& d, double f) { return d.freq < f; });
    for (; it != drives.end() && it->freq <= hi; ++it) {
      const double closeness = 1.0 - 4.0 * std::fabs(pmath::log2(it->freq / e.freq));
      // The strongest single match counts, not the sum, so a dense cluster of partials does not
      // pile up on one string. A drive an eighth of an octave away counts half.
      if (closeness > kEdgeCloseness) j = std::max(j, closeness * it->amp);
    }
    if (!(j > 0.0)) continue;
    // The draw comes after the skips, so strings that do not respond use up no random number.
    // Changing which strings respond shifts the phases of later ones.
    const double u = rng.uniform();
    auto& list = dampered ? out.with_dampers : out.without_dampers;
    list.push_back({e.freq, weight * j, e.free_rate, dampered ? e.damped_rate : 0.0,
                    2.0 * std::numbers::pi * u});
  }
  return out;
}

namespace sympathetic {

std::vector<FreqAmp> merge(std::span<const FreqAmp> partials) {
  std::vector<FreqAmp> merged;
  double kept_freq = 0.0;  // the first frequency of the last entry; it never moves
  for (const FreqAmp& p : sorted_sounding(partials)) {
    // Comparing with the group's first frequency stops a chain from growing without limit:
    // partials at 0, 2 and 4 cents become two entries, at 0 and 4.
    if (!merged.empty() && std::fabs(cents(p.freq, kept_freq)) < 3.0) {
      merged.back().amp = std::max(merged.back().amp, p.amp);
    } else {
      merged.push_back(p);
      kept_freq = p.freq;
    }
  }
  return merged;
}

void drives_into(std::span<const Partial> partials, std::vector<uint32_t>& order,
                 std::vector<Drive>& out) {
  out.clear();
  // The qualifying partials' indices first, then their stable order by frequency.
  std::size_t kept = 0;
  // The first half holds the indices, the second is scratch for the merge sort. Reusing both
  // vectors avoids allocation once they are large enough.
  order.resize(2 * partials.size());
  for (std::size_t i = 0; i < partials.size(); ++i) {
    // The sign test also drops the negative halves that excite makes.
    if (partials[i].amp > 0.0 && partials[i].decay <= 25.0) order[kept++] = static_cast<uint32_t>(i);
  }
  // Sort positions 0..kept of the index list; a second scratch half keeps it allocation-free.
  std::vector<uint32_t>& idx = order;
  {
    uint32_t* from = idx.data();
    uint32_t* to = idx.data() + partials.size();
    const auto freq = [&](uint32_t i) { return partials[i].freq; };
    // Sorted runs double in width on each pass; five entries take passes of width 1, 2 and 4. On
    // equal frequencies the left run goes first, which keeps the sort stable.
    for (std::size_t width = 1; width < kept; width *= 2) {
      for (std::size_t lo = 0; lo < kept; lo += 2 * width) {
        const std::size_t mid = std::min(lo + width, kept);
        const std::size_t hi = std::min(lo + 2 * width, kept);
        std::size_t a = lo, b = mid, o = lo;
        while (a < mid && b < hi) to[o++] = freq(from[b]) < freq(from[a]) ? from[b++] : from[a++];
        while (a < mid) to[o++] = from[a++];
        while (b < hi) to[o++] = from[b++];
      }
      std::swap(from, to);
    }
    // After an odd number of passes the result lies in the scratch half and has to be copied back.
    if (from != idx.data()) std::copy(from, from + kept, idx.data());
  }
  for (std::size_t j = 0; j < kept; ++j) {
    const Partial& p = partials[idx[j]];
    if (out.empty() || !(std::fabs(cents(p.freq, out.back().freq)) < 3.0)) {
      // The second stage starts at amplitude 0, so the first partial with a different decay fills
      // it.
      out.push_back({p.freq, {p.amp, p.decay, p.phase}, {0.0, 0.0, 0.0}});
      continue;
    }
    Drive& d = out.back();
    const double tol = 1e-6 * p.decay;
    // Partials with practically the same decay share a stage, where the louder one sets amplitude
    // and phase; amplitudes are not added.
    if (std::fabs(p.decay - d.first.decay) <= tol) {
      if (p.amp > d.first.amp) {
        d.first.amp = p.amp;
        d.first.phase = p.phase;
      }
    } else if (std::fabs(p.decay - d.second.decay) <= tol) {
      if (p.amp > d.second.amp) {
        d.second.amp = p.amp;
        d.second.phase = p.phase;
      }
    } else if (p.amp > d.second.amp) {
      d.second = {p.amp, p.decay, p.phase};
    }
    // Keeping the louder stage first means a later replacement hits the quieter one: amplitudes 1,
    // 3 and 2 with different decays end as 3 and 2.
    if (d.second.amp > d.first.amp) std::swap(d.first, d.second);
  }
}

std::vector<Drive> drives(std::span<const Partial> partials) {
  std::vector<uint32_t> order;
  std::vector<Drive> out;
  drives_into(partials, order, out);
  return out;
}

std::vector<Segment> pedal_segments(std::span<const PedalChange> changes, double start_s,
                                    double length_s) {
  bool down = false;
  for (const PedalChange& c : changes) {
    // Changes must be in time order. The last one at or before the start sets the initial state,
    // and with none the pedal is up.
    if (c.time_s > start_s) break;
    down = c.down;
  }
  std::vector<Segment> out;
  double from = 0.0;
  for (const PedalChange& c : changes) {
    if (!(c.time_s > start_s)) continue;
    const double r = c.time_s - start_s;
    if (r >= length_s) break;
    // A repeated state makes no cut, so neighbouring segments differ.
    if (c.down == down) continue;
    out.push_back({from, r, !down});
    down = c.down;
    from = r;
  }
  // The closing segment makes the list cover the whole length and never come out empty. Start 2,
  // length 5, down at 1 and up at 4 give 0 to 2 with false and 2 to 5 with true.
  out.push_back({from, length_s, !down});
  return out;
}

}  // namespace sympathetic
}  // namespace melvark
