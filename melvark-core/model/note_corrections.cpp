// Step 5 of the note: the corrections of its measured values, between their lookup (step 4) and
// the forming of the amplitudes (step 6). Each edits the partials' measured values in place, in
// this order: ring evening, soft touch, the slow stage from the ring tables, ring tone, the build
// knobs, the ring floor, slow rates and first falls held to the neighbours, purity, and the
// seed's character.
#include "melvark-core/model/note_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "melvark-core/model/ring.h"
#include "melvark-core/model/voice.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

namespace curves = model::curves;
using note_build::every_key_entry;

// The median of a short list; an even count takes the mean of the two middle values, or the
// upper one.
double median(std::vector<double> values, bool upper_of_even) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return upper_of_even ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// A measured partial this far under the note's strongest one is read too close to the
// recording's noise for its decay to be a string's: the purity fit leaves it out, and so does
// the holding of slow rates to the neighbours (on the top keys such a partial, its decay fitted
// to noise, held the fundamental's ring at several times its own rate).
constexpr double kHeldUnderDb = 40.0;
// Heard neighbours a slow rate is held to: with two, the upper of the two middle values is the
// faster neighbour alone, which held a treble fundamental to an octave's rate above it.
constexpr std::size_t kHeldNeighbours = 3;

double strongest_db(const std::vector<std::optional<Measured>>& meas) {
  double top_db = -HUGE_VAL;
  for (const auto& m : meas) {
    if (m) top_db = std::max(top_db, m->amp_db);
  }
  return top_db;
}

// The values `value` reads from the measured partials up to three places either side of c
// whose level reaches `floor_db`.
template <typename Value>
std::vector<double> neighbours(const std::vector<std::optional<Measured>>& copy, std::size_t c,
                               double floor_db, Value value) {
  std::vector<double> out;
  const std::size_t lo = c >= 3 ? c - 3 : 0;
  const std::size_t hi = std::min(copy.size() - 1, c + 3);
  for (std::size_t j = lo; j <= hi; ++j) {
    if (j != c && copy[j] && copy[j]->amp_db >= floor_db) out.push_back(value(*copy[j]));
  }
  return out;
}

// 1. Ring evening against the neighbouring keys of the every-key table.
void even_ring(NoteBuilder& b) {
  if (b.p.value(kRingEven) < 0.5 || b.every_entry == nullptr) return;
  const Voicing* every = b.every;
  const std::uint8_t key = b.key;
  const double vel = static_cast<double>(b.v);
  const std::vector<double>& freqs = b.freqs;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const std::span<const double> vels = every->velocities;
  const std::size_t layers = vels.size();
  const std::size_t pos = measured::upper_bound_count(vels, vel);
  std::size_t lower, upper;
  if (layers == 0 || pos == 0) {
    lower = upper = 0;
  } else if (pos == layers) {
    lower = upper = layers - 1;
  } else {
    lower = pos - 1, upper = pos;
  }
  const double weight = lower == upper ? 0.0 : (vel - vels[lower]) / (vels[upper] - vels[lower]);
  auto has_level = [](const NoteData& note, std::size_t layer, unsigned n) {
    return layer < note.amp_db.size() && n <= note.amp_db[layer].size() &&
           note.amp_db[layer][n - 1].has_value();
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    const unsigned n = static_cast<unsigned>(i + 1);
    std::vector<double> rates;
    for (const int offset : {-2, -1, 1, 2}) {
      const int other = static_cast<int>(key) + offset;
      if (other < 0 || other > 255) continue;
      const NoteData* note = every_key_entry(*every, static_cast<std::uint8_t>(other));
      if (note == nullptr) continue;
      if (!has_level(*note, lower, n) && !has_level(*note, upper, n)) continue;
      const double f = freqs[i] * pmath::exp2(static_cast<double>(offset) / 12.0);
      const std::optional<Decay> lo = Voicing::decay_layer(*note, lower, f);
      const std::optional<Decay> hi = lower == upper ? lo : Voicing::decay_layer(*note, upper, f);
      std::optional<Decay> decay;
      if (lo && hi) {
        decay = Decay{measured::geometric(lo->sigma_after, hi->sigma_after, weight),
                      measured::geometric(lo->prompt_ratio, hi->prompt_ratio, weight),
                      lo->after_db + weight * (hi->after_db - lo->after_db)};
      } else {
        decay = lo ? lo : hi;
      }
      if (decay) rates.push_back(decay->sigma_after * decay->prompt_ratio);
    }
    Measured& own = *meas[i];
    if (rates.size() >= 3 && own.sigma_after > 0) {
      const double mid = median(rates, false);
      const double rate = own.sigma_after * own.prompt_ratio;
      if (rate < mid / 2.5 || rate > 2.5 * mid) {
        own.prompt_ratio = std::max(mid / own.sigma_after, 1.0);
      }
    }
  }
}

// 2. Soft touch.
void soft_touch(NoteBuilder& b) {
  if (b.p.value(kSoftModel) < 0.5) return;
  const std::uint8_t key = b.key;
  const double vel = static_cast<double>(b.v);
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  if (const voicing::Touch* touch = voicing::Touch::table()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (meas[i]) meas[i]->amp_db += touch->db(key, vel, static_cast<std::uint32_t>(i + 1));
    }
  }
}

// 3. The slow stage from the ring tables.
void slow_stage(NoteBuilder& b) {
  const Params& p = b.p;
  const double rm = std::clamp(p.value(kRingModel), 0.0, 1.0);
  if (rm <= 0) return;
  const std::uint8_t key = b.key;
  const double vel = static_cast<double>(b.v);
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const RingTable* table = nullptr;
  if (p.value(kRingEven) >= 0.5) table = RingTable::grands_b();
  if (table == nullptr) table = RingTable::grands();
  if (table != nullptr) {
    const double ad = table->after_db(key, vel);
    double w = 1;
    for (std::size_t i = 0; i < count; ++i) {
      if (!meas[i]) continue;
      Measured& x = *meas[i];
      const std::optional<double> s = table->sigma(key, vel, static_cast<std::uint32_t>(i + 1));
      if (s && x.sigma_after > 0) w = pmath::pow(*s / x.sigma_after, rm);
      const double pr = x.sigma_after * x.prompt_ratio;
      const double slow = std::isnan(pr) ? x.sigma_after * w : std::min(x.sigma_after * w, pr);
      // A zero slow rate has no ratio to keep; the prompt ratio stays as it was.
      if (slow > 0) x.prompt_ratio = pr / slow;
      x.sigma_after = slow;
      x.after_db += ad * rm;
    }
  }
}

// 4. Ring tone.
void ring_tone(NoteBuilder& b) {
  const double rt = std::clamp(b.p.value(kRingTone), 0.0, 1.0);
  if (rt <= 0) return;
  const std::uint8_t key = b.key;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  if (const RingTone* tone = RingTone::table()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (meas[i]) meas[i]->after_db += std::min(tone->at(key, i), 0.0) * rt;
    }
  }
}

// 5. Build knobs: size, strike point, hammer weight.
void build_knobs(NoteBuilder& b) {
  const Params& p = b.p;
  if (p.value(kBuildModel) < 0.5) return;
  const std::uint8_t key = b.key;
  const std::vector<double>& freqs = b.freqs;
  const double hw = b.hw;
  const double contact_s = b.contact_s;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const double z = p.value(kSize);
  const double kk = static_cast<double>(key);
  static constexpr std::array<std::pair<double, double>, 7> kC1 = {
      {{21, 1.0}, {46, 1.0}, {54, 0.6}, {60, 0.4}, {72, 0.3}, {84, 0.27}, {108, 0.3}}};
  static constexpr std::array<std::pair<double, double>, 6> kC2 = {
      {{21, -4.5}, {30, -7.0}, {40, -8.5}, {45, -5.0}, {49, 0}, {108, 0}}};
  static constexpr std::array<std::pair<double, double>, 5> kDepth = {
      {{21, 0.85}, {36, 0.75}, {48, 0.5}, {54, 0.4}, {108, 0.3}}};
  const double c1 = curves::linear(kC1, kk);
  const double c2 = curves::linear(kC2, kk);
  double ring_mult, fund_db;
  if (z <= 1) {
    ring_mult = pmath::pow(c1, 1.0 - z);
    fund_db = (1.0 - z) * c2;
  } else {
    ring_mult = pmath::pow(c1, -0.6 * (z - 1.0));
    fund_db = -(z - 1.0) * c2;
  }
  const double hd = 20.0 * curves::linear(kDepth, kk);
  const double x0 = p.value(kStrikePosition);
  std::vector<double> change(count, 0.0);
  double e0 = 0, e1 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    const double nn = static_cast<double>(i + 1);
    double h1 = 0;
    if (x0 != 0.12) {
      h1 = std::clamp(hd * pmath::log10(std::max(std::abs(pmath::sin(nn * kPi * x0)), 0.1) /
                                      std::max(std::abs(pmath::sin(nn * kPi * 0.12)), 0.1)),
                      -14.0, 14.0);
    }
    double h0 = 0;
    if (hw != 1) {
      const double x = 2.0 * freqs[i] * contact_s;
      h0 = std::clamp(20.0 * pmath::log10((x * x + 1.0) / ((hw * x) * (hw * x) + 1.0)), -12.0, 12.0);
    }
    change[i] = h1 + h0;
    e0 += pmath::pow(10.0, meas[i]->amp_db / 10.0);
    e1 += pmath::pow(10.0, (meas[i]->amp_db + change[i]) / 10.0);
  }
  const double kept_db = 10.0 * pmath::log10(e0 / std::max(e1, 1e-30));
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    meas[i]->sigma_after /= ring_mult;
    meas[i]->amp_db += change[i] + kept_db;
    if (i == 0) meas[i]->amp_db += fund_db;
  }
}

// 6. Ring floor.
void ring_floor(NoteBuilder& b) {
  const double pm = b.p.value(kPromptModel);
  const std::vector<double>& freqs = b.freqs;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    Measured& x = *meas[i];
    const double floor = (b.loss(freqs[i]) + b.sigma_ring) * b.ring_factor / 3.0;
    if (x.sigma_after < floor) {
      if (pm >= 0.5) x.prompt_ratio = std::max(x.sigma_after * x.prompt_ratio / floor, 1.0);
      x.sigma_after = floor;
    }
  }
}

// 7. Each partial's slow rate held to at least half its neighbours' median.
void hold_slow_rates(NoteBuilder& b) {
  const double pm = b.p.value(kPromptModel);
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const auto copy = meas;
  const double floor_db = strongest_db(copy) - kHeldUnderDb;
  for (std::size_t c = 0; c < count; ++c) {
    if (!meas[c]) continue;
    const std::vector<double> around =
        neighbours(copy, c, floor_db, [](const Measured& x) { return x.sigma_after; });
    if (around.size() < kHeldNeighbours) continue;
    const double half = median(around, true) / 2.0;
    Measured& x = *meas[c];
    if (x.sigma_after < half) {
      if (pm >= 0.5) x.prompt_ratio = std::max(x.sigma_after * x.prompt_ratio / half, 1.0);
      x.sigma_after = half;
    }
  }
}

// 8. Each partial's first fall held within a factor of two of its neighbours' median.
void hold_first_falls(NoteBuilder& b) {
  if (b.p.value(kPromptModel) < 0.5) return;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const auto copy = meas;
  for (std::size_t c = 0; c < count; ++c) {
    if (!meas[c]) continue;
    const std::vector<double> around = neighbours(
        copy, c, -HUGE_VAL, [](const Measured& x) { return x.sigma_after * x.prompt_ratio; });
    if (around.size() < 2) continue;
    const double mid = median(around, true);
    Measured& x = *meas[c];
    const double held = std::clamp(x.sigma_after * x.prompt_ratio, mid / 2.0, 2.0 * mid);
    x.prompt_ratio = std::max(held / x.sigma_after, 1.0);
  }
}

// 9. Purity: the partials of the note evened against each other.
void even_partials(NoteBuilder& b) {
  const Params& p = b.p;
  const double purity = p.value(kPurity);
  const double pu = purity + b.bell * (1.0 - purity);
  if (pu <= 0) return;
  const std::vector<double>& freqs = b.freqs;
  const double f0 = b.f0;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  if (p.value(kPurityModel) >= 0.5) {
    std::vector<double> x(count);
    for (std::size_t i = 0; i < count; ++i) x[i] = pmath::log2(std::max(freqs[i] / f0, 1.0));
    const double threshold = strongest_db(meas) - kHeldUnderDb;
    std::vector<bool> fitted(count, false);
    for (std::size_t i = 0; i < count; ++i) fitted[i] = meas[i] && meas[i]->amp_db >= threshold;
    for (int feature = 0; feature < 4; ++feature) {
      auto get = [&](const Measured& mm) {
        switch (feature) {
          case 0:
            return mm.amp_db;
          case 1:
            return pmath::log(std::max(mm.sigma_after, 1e-9));
          case 2:
            return pmath::log(std::max(mm.prompt_ratio, 1e-9));
          default:
            return mm.after_db;
        }
      };
      auto set = [&](Measured& mm, double y) {
        switch (feature) {
          case 0:
            mm.amp_db = y;
            break;
          case 1:
            mm.sigma_after = pmath::exp(y);
            break;
          case 2:
            mm.prompt_ratio = pmath::exp(y);
            break;
          default:
            mm.after_db = y;
            break;
        }
      };
      std::vector<double> y(count, 0.0);
      double sx = 0, sy = 0;
      std::size_t used = 0;
      for (std::size_t i = 1; i < count; ++i) {
        if (!fitted[i]) continue;
        y[i] = get(*meas[i]);
        sx += x[i];
        sy += y[i];
        ++used;
      }
      const double mx = used > 0 ? sx / static_cast<double>(used) : 0.0;
      const double my = used > 0 ? sy / static_cast<double>(used) : 0.0;
      double sxx = 0, sxy = 0;
      for (std::size_t i = 1; i < count; ++i) {
        if (!fitted[i]) continue;
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
      }
      const double slope = (used >= 3 && sxx > 1e-9) ? sxy / sxx : 0.0;
      std::vector<std::optional<double>> residual(count);
      for (std::size_t i = 1; i < count; ++i) {
        if (fitted[i]) residual[i] = y[i] - (my + slope * (x[i] - mx));
      }
      if (count > 0 && fitted[0]) residual[0] = 0.0;
      static constexpr std::array<double, 5> kWeights = {1, 2, 3, 2, 1};
      for (std::size_t i = 1; i < count; ++i) {
        if (!residual[i]) continue;
        double sum = 0, wsum = 0;
        for (int o = -2; o <= 2; ++o) {
          const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + o;
          if (j < 0 || j >= static_cast<std::ptrdiff_t>(count) || !residual[j]) continue;
          sum += kWeights[o + 2] * *residual[j];
          wsum += kWeights[o + 2];
        }
        const double smoothed = sum / wsum;
        set(*meas[i], y[i] + pu * (smoothed - *residual[i]));
      }
    }
  } else {
    const auto copy = meas;
    const double reduce = std::clamp((static_cast<double>(count) - 12.0) / 12.0, 0.0, 1.0);
    static constexpr std::array<double, 5> kWeights = {1, 2, 3, 2, 1};
    for (std::size_t i = 0; i < count; ++i) {
      if (!meas[i]) continue;
      double wsum = 0, amp = 0, ls = 0, lp = 0, after = 0;
      for (int o = -2; o <= 2; ++o) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + o;
        if (j < 0 || j >= static_cast<std::ptrdiff_t>(count) || !copy[j]) continue;
        double w = kWeights[o + 2];
        if ((i == 0 && o != 0) || (i == 1 && j == 3)) w *= reduce;
        wsum += w;
        amp += w * copy[j]->amp_db;
        ls += w * pmath::log(copy[j]->sigma_after);
        lp += w * pmath::log(copy[j]->prompt_ratio);
        after += w * copy[j]->after_db;
      }
      Measured& xm = *meas[i];
      xm.amp_db += pu * (amp / wsum - xm.amp_db);
      xm.sigma_after = measured::geometric(xm.sigma_after, pmath::exp(ls / wsum), pu);
      xm.prompt_ratio = measured::geometric(xm.prompt_ratio, pmath::exp(lp / wsum), pu);
      xm.after_db += pu * (after / wsum - xm.after_db);
    }
  }
}

// 10. The seed's character.
void seed_voice(NoteBuilder& b) {
  const voice::Voice& character = b.model.voice();
  if (character.depth() == 0) return;
  const std::size_t k = b.k;
  const std::vector<double>& freqs = b.freqs;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    const double f = freqs[i];
    meas[i]->amp_db += character.level_db(k, static_cast<unsigned>(i + 1), f);
    meas[i]->sigma_after /= character.ring(f);
    meas[i]->after_db += character.bloom_db(f);
  }
}

}  // namespace

// The steps in order; each reads the note's state and changes only its measured values.
void NoteBuilder::correct_measured() {
  if (!measured) return;
  even_ring(*this);
  soft_touch(*this);
  slow_stage(*this);
  ring_tone(*this);
  build_knobs(*this);
  ring_floor(*this);
  hold_slow_rates(*this);
  hold_first_falls(*this);
  even_partials(*this);
  seed_voice(*this);
}

}  // namespace melvark
