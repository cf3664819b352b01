// The piano model: its construction and per-key rules (tuning, decay, rule hammer). The note
// model that turns one strike into a NoteSpec is in model_note.cpp.
#include "melvark-core/model/model.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/cast.h"
#include "melvark-core/base/fatal.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/rng.h"
#include "melvark-core/formats/utf8.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

namespace curves = model::curves;
using midi::kLowestKey;  // key index 0
using model::check_key_index;

// One slot for each key, velocity 0 to 127 and pedal state. hardness_compensation indexes it as (k
// * 128 + velocity) * 2 + soft, so the last slot is (87 * 128 + 127) * 2 + 1 = 22527.
constexpr std::size_t kCompensationSlots = kPianoKeys * 128 * 2;
// A signalling NaN: arithmetic never yields it, so it marks a slot not yet worked out.
constexpr std::uint64_t kUnworked = 0x7ff4c0ffee000001ULL;

double cents_of(double ratio) { return 1200.0 * pmath::log2(ratio); }

// One key's ageing draws. They are kept apart from the amount of ageing, which scales them when
// the detunes are made; j holds one value per string, for up to three strings.
struct AgeEntry {
  bool drifts = false;
  double a = 0;
  double b = 0;
  std::size_t slipping = 0;
  std::array<double, 3> j{};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Soundboard

Soundboard::Soundboard(double size, std::uint64_t model_seed) {
  // Size 1 and above start the modes at 50 Hz; size 0.5 starts them at 70 Hz.
  const double f_lo = (1.0 - std::min(size, 1.0)) * 40.0 + 50.0;
  Rng rng = Rng::from_state(model_seed ^ 0x9e3779b97a417638ULL);
  const double span = pmath::log(6000.0 / f_lo);
  for (double f = f_lo; f < 6000.0;) {
    const double u1 = rng.uniform();
    const double u2 = rng.uniform();
    const double u3 = rng.uniform();
    // p runs from 0 at f_lo to 1 at 6000 Hz on a log scale, so the decay time before its random
    // factor falls from 0.55 s to 0.055 s.
    const double p = std::clamp(pmath::log(f / f_lo) / span, 0.0, 1.0);
    modes.push_back(
        {f, 0.55 * pmath::pow(0.1, p) * (0.7 + 0.6 * u1), pmath::pow(f / 150.0, -0.15) * (0.4 + u2)});
    // With u3 between 0 and 1 the step is 0.5 to 1.5 times the mean spacing, which grows from
    // about 18 Hz at the bottom to 42 Hz at 6000 Hz. The step stays positive, so the loop ends.
    f = f + (u3 + 0.5) * (0.004 * f + 18.0);
  }

  std::vector<double> log_h(kPoints);
  response.resize(kPoints);
  for (std::size_t j = 0; j < kPoints; ++j) {
    // 1199 is kPoints - 1, which puts the last point exactly at the top of the span. The same
    // number stands in at(), and both must follow any change of kPoints.
    const double x = kLog2Low + kLog2Span * static_cast<double>(j) / 1199.0;
    const double freq = pmath::exp2(x);
    std::complex<double> sum = 0.0;
    for (const Mode& m : modes) {
      const double r = freq / m.freq_hz;
      // Quality factor of the mode from its 60 dB decay time, 6.9078 being ln 1000. The floor
      // keeps r / q finite.
      const double q = std::max(kPi * m.freq_hz * m.t60_s / 6.9078, 1e-12);
      // At resonance r is 1, the real part vanishes and the term's magnitude is amp * q. The sum
      // is complex so that overlapping modes reinforce or cancel by phase before the magnitude is
      // taken.
      sum += m.amp * r / std::complex<double>(1.0 - r * r, r / q);
    }
    response[j].first = x;
    log_h[j] = pmath::log(pmath::abs(sum));
  }
  // Each gain relative to the geometric mean of its neighbourhood: the board's ripple, not its
  // overall tilt.
  for (std::size_t j = 0; j < kPoints; ++j) {
    // The window is 40 points to either side, about a third of an octave, and is cut short at the
    // grid's ends: point 0 averages points 0 to 40. The mean therefore divides by the actual
    // count.
    const std::size_t lo = j >= 40 ? j - 40 : 0;
    const std::size_t hi = std::min<std::size_t>(kPoints - 1, j + 40);
    double mean = 0;
    for (std::size_t i = lo; i <= hi; ++i) mean += log_h[i];
    mean /= static_cast<double>(hi - lo + 1);
    response[j].second = pmath::exp(log_h[j] - mean);
  }
}

double Soundboard::at(double log2_freq) const {
  const double pos = (log2_freq - kLog2Low) / kLog2Span * 1199.0;
  // Written as a negation so that a NaN also returns here and never reaches the integer cast
  // below.
  if (!(pos > 0)) return response.front().second;
  if (pos >= 1199.0) return response.back().second;
  const std::size_t i = static_cast<std::size_t>(pos);
  const double t = pos - static_cast<double>(i);
  const double a = response[i].second;
  const double b = response[std::min(i + 1, kPoints - 1)].second;
  return a + (b - a) * t;
}

// ---------------------------------------------------------------------------------------------
// Construction

Model::SeedCharacter Model::seed_character(const Params& r) {
  // Three cases follow: a tone seed with its knobs and no variation seed, any other tone seed, and
  // no tone seed, where the variation seed alone gives the character.
  const std::uint64_t s = saturate_cast<std::uint64_t>(r.value(kSeed));
  const std::uint64_t vs = saturate_cast<std::uint64_t>(r.value(kVariationSeed));
  const std::uint64_t t = saturate_cast<std::uint64_t>(r.value(kTemplate));
  const double f = std::clamp(r.value(kVariation) / 100.0, 0.0, 1.0);
  const bool knobs = r.value(kSeedKnobs) >= 0.5;
  model::Character set;
  set.range = r.value(kSeedRange);
  set.spread = r.value(kSeedSpread);
  set.depth = r.value(kSeedDepth);
  set.texture = r.value(kSeedTexture);
  set.key_variation = r.value(kKeyVariation);
  set.attractor = r.value(kAttractor);

  if (s != 0 && knobs && vs == 0) {
    // A template counts only when it is set and differs from the tone seed. With seed 5 and
    // template 9 the build gets 9, 5 and 1.0; with template 0 it gets 5, 0 and 0.0.
    const bool templated = t != 0 && t != s;
    Strands strands =
        Strands::build(t != 0 ? t : s, templated ? s : 0, templated ? 1.0 : 0.0, s, set.spread,
                       set.key_variation, set.attractor, set.depth, set.texture);
    return {std::move(strands), voice::Voice(s, set.range, t)};
  }
  if (s != 0) {
    const model::Character c = knobs ? set : model::Character::of(s, r.value(kCharacter));
    // The strands take the variation divided by 0.3, so 30 percent passes 1.0 and 100 percent
    // about 3.3, while the voice below takes the plain fraction.
    Strands strands = Strands::build(s, vs, f / 0.3, s, c.spread, c.key_variation, c.attractor,
                                     c.depth, c.texture);
    return {std::move(strands), voice::Voice::character(s, vs, f, c.range)};
  }
  const model::Character c = knobs ? set : model::Character::of(vs, 50.0);
  // Without a tone seed, f scales the character away from neutral. Key variation and attractor
  // have their neutral point at 1, not 0, so a key variation of 1.4 at f = 0.5 becomes 1.2; at f =
  // 0 the seed is dropped too.
  const std::uint64_t u = f > 0 ? vs : 0;
  Strands strands = Strands::build(u, 0, 0.0, u, c.spread * f, (c.key_variation - 1.0) * f + 1.0,
                                   (c.attractor - 1.0) * f + 1.0, c.depth * f, c.texture * f);
  return {std::move(strands), voice::Voice::character(u, 0, 0.0, f * c.range)};
}

// Members are initialised in the order the class declares them, so params_ must stay declared
// ahead of rules_, character_ and soundboard_, which read it. In the body, key_params_ and
// stretch_ must be finished before the gains, because rule_energy and hammer read both.
Model::Model(const Params& params, double sample_rate, std::uint64_t seed,
             hammer::ModeKernel kernel)
    : params_(params.resolved()),
      rules_{params_.value(kTuning),         params_.value(kStretch),  params_.value(kSize),
             params_.value(kStrikePosition), params_.value(kUnaCorda), params_.value(kTrebleTaper),
             params_.value(kBassTaper)},
      character_(seed_character(params_)),
      soundboard_(params_.value(kSize), seed),
      sample_rate_(sample_rate),
      seed_(seed),
      kernel_(kernel),
      compensations_(std::make_unique<std::atomic<std::uint64_t>[]>(kCompensationSlots)) {
  // The array starts as zero bits, which would read as a finished ratio of 0.0. Relaxed stores are
  // enough while no other thread can hold the model.
  for (std::size_t i = 0; i < kCompensationSlots; ++i) {
    compensations_[i].store(kUnworked, std::memory_order_relaxed);
  }
  const Params& r = params_;
  const std::uint64_t s = saturate_cast<std::uint64_t>(r.value(kSeed));
  const double age = r.value(kAge);

  // Ageing: drifting keys and a slipping string, drawn from the tone seed.
  std::array<AgeEntry, kPianoKeys> ages;
  {
    Rng rng = Rng::from_state(s ^ 0x9e37df5972550242ULL);
    for (std::size_t k = 0; k < kPianoKeys; ++k) {
      AgeEntry& e = ages[k];
      // Each key makes the same draws whatever the age, so raising it from 0 to 1 only lifts the
      // threshold from 0.08 to 0.40: keys that already drift go on drifting, with the same
      // directions.
      e.drifts = rng.uniform() < 0.08 + 0.32 * age;
      e.a = rng.normal();
      e.b = rng.normal();
      e.slipping = static_cast<std::size_t>(
          std::floor(rng.uniform() * static_cast<double>(strings_of_key(k))));
      for (double& j : e.j) j = rng.normal();
    }
  }

  // Unison detunes, in cents per string.
  {
    Rng rng(seed);
    const double unison = r.value(kUnison);
    const double unison_register = r.value(kUnisonRegister);
    const double even = r.value(kEvenKeys);
    static constexpr std::array<std::pair<double, double>, 4> kRegister = {
        {{0, 1}, {24, 1}, {48, 2.2}, {87, 4}}};
    for (std::size_t k = 0; k < kPianoKeys; ++k) {
      const unsigned n = strings_of_key(k);
      const double g = curves::linear(kRegister, static_cast<double>(k)) - 1.0;
      // Width of the unison in cents. With unison_register at 1 the top key is four times as wide
      // as the bass; at 0 every key gets the plain unison value.
      const double w = (g * unison_register + 1.0) * unison;
      std::vector<double>& cents = detunes_[k];
      cents.resize(n);
      for (unsigned i = 0; i < n; ++i) {
        const double z = rng.normal();
        // Places the strings evenly across w: three strings sit at -w/2, 0 and +w/2. A single
        // string stays at 0, which also avoids dividing by n - 1 = 0.
        const double spread =
            n >= 2 ? (static_cast<double>(i) / static_cast<double>(n - 1) - 0.5) * w : 0.0;
        // Even keys shrink only the random part, down to 15 percent at 1; the regular spread
        // stays.
        cents[i] = z * w * 0.25 * (1.0 - 0.85 * even) + spread;
      }
      // Three effects add up: a small offset per string, a drift shared by all strings of a
      // drifting key, and a further slip of one of them.
      if (age > 0) {
        const AgeEntry& e = ages[k];
        for (unsigned i = 0; i < n; ++i) {
          cents[i] += 0.8 * age * e.j[std::min(i, 2u)];
          if (e.drifts) cents[i] += 5.0 * e.a * age;
        }
        if (e.drifts) cents[std::min<std::size_t>(e.slipping, n - 1)] += 9.0 * e.b * age;
      }
    }
  }

  // An empty list is the signal for key_params to hand out the shared set, so it is filled either
  // for all 88 keys or not at all.
  if (!r.curves().empty()) {
    key_params_.reserve(kPianoKeys);
    for (std::size_t k = 0; k < kPianoKeys; ++k) {
      key_params_.push_back(r.on_key(static_cast<std::uint8_t>(k + kLowestKey)));
    }
  }

  // Stretch: octaves tuned wide by matching partials across them, outward from A4.
  if (r.value(kTuningModel) >= 0.5) {
    std::array<double, kPianoKeys> c{};
    // Frequency of partial n of a key moved by some cents from equal temperament, sharpened by
    // inharmonicity. The 440 cancels in the ratios below; the real tuning enters in fundamental.
    auto partial = [&](std::size_t k, double n, double cents) {
      const double b = inharmonicity_of(k);
      return n * 440.0 * pmath::exp2((static_cast<double>(k) - 48.0) / 12.0) *
             pmath::exp2(cents / 1200.0) * std::sqrt(1.0 + b * n * n);
    };
    c[48] = 0;
    // The 6th partial of A3 meets the 3rd of A4. At size 1 the lower key's partial is the sharper
    // one by about 2.3 cents, so A3 is lowered by that and one cent more, to about -3.3.
    c[36] = cents_of(partial(48, 3, 0) / partial(36, 6, 0)) - 1.0;
    // The keys between lie on a straight line: key 42 gets half of A3's offset.
    for (std::size_t k = 37; k <= 47; ++k) {
      c[k] = (48.0 - static_cast<double>(k)) / 12.0 * c[36];
    }
    // Must run upward, as each key is matched to the finished key an octave below. The pair of
    // partials moves from 6:3 through 4:2 to 2:1, and m widens the octave by that many cents.
    for (std::size_t k = 49; k <= 87; ++k) {
      double n;
      double m;
      if (k <= 50) {
        n = 3, m = 1.0;
      } else if (k <= 62) {
        n = 2, m = 1.5;
      } else if (k <= 74) {
        n = 2, m = 0.0;
      } else {
        n = 1, m = 6.0;
      }
      c[k] = cents_of(pmath::exp2(m / 1200.0) * partial(k - 12, 2 * n, c[k - 12]) / partial(k, n, 0));
    }
    // Must run downward from key 35, since each key needs the one an octave above. The decrement
    // inside the test lets the unsigned index reach 0 and then stop.
    for (std::size_t k = 36; k-- > 0;) {
      const double m = k >= 27 ? 1.0 : 0.5;
      c[k] = cents_of(partial(k + 12, 3, c[k + 12]) / (pmath::exp2(m / 1200.0) * partial(k, 6, 0)));
    }
    for (int pass = 0; pass < 2; ++pass) {
      // The copy keeps values already smoothed in this pass from feeding their neighbours. Keys 0
      // and 87 have only one neighbour and stay as they are.
      const std::array<double, kPianoKeys> prev = c;
      for (std::size_t k = 1; k <= 86; ++k) {
        c[k] = 0.25 * prev[k - 1] + 0.5 * prev[k] + 0.25 * prev[k + 1];
      }
    }
    // Smoothing moves A4 off zero, so its offset is taken from every key to keep A4 at the tuning
    // frequency.
    const double c48 = c[48];
    stretch_.resize(kPianoKeys);
    for (std::size_t k = 0; k < kPianoKeys; ++k) stretch_[k] = c[k] - c48;
  }

  // Loudness normalisation: equal rule energy at a medium strike, the top aimed up to 13 dB lower.
  for (std::size_t k = 0; k < kPianoKeys; ++k) {
    // Flat up to key 58, then a straight fall in decibels to -13 at key 87.
    const double target_db = -13.0 * std::max(0.0, (static_cast<double>(k) - 58.0) / 29.0);
    // The energy is a sum of squared amplitudes, so its inverse square root is the amplitude gain
    // that evens it out.
    gains_[k] =
        pmath::pow(10.0, target_db / 20.0) / std::sqrt(rule_energy(k, hammer(k, 0.75, false)));
  }
}

const Params& Model::key_params(std::size_t key_index) const {
  check_key_index(key_index);
  return key_params_.empty() ? params_ : key_params_[key_index];
}

// ---------------------------------------------------------------------------------------------
// Per-key rules

double Model::fundamental(std::size_t k) const {
  check_key_index(k);
  const double x = static_cast<double>(k);
  const double stretch = rules_.stretch;
  double c;
  if (!stretch_.empty()) {
    c = stretch_[k] * stretch;
  } else {
    // The smooth curve is zero at A4, -19.4 cents at key 0 and about +22 at key 87 for a stretch
    // of 1. The power needs the absolute value; the factor restores the sign.
    c = pmath::pow(std::abs((x - 48.0) / 48.0), 2.26) * (k >= 48 ? 35.7 : -19.4) * stretch;
  }
  return rules_.tuning * pmath::exp2((x - 48.0) / 12.0) * pmath::exp2(c / 1200.0);
}

double Model::inharmonicity_of(std::size_t k) const {
  const double x = static_cast<double>(k);
  // Exponent of ten relative to key 24, where the coefficient is lowest at size 1; it rises on
  // both sides, faster toward the treble.
  const double e = k > 23 ? (x - 24.0) * 0.037 : (24.0 - x) * 0.0166;
  const double g = 1.0 - rules_.size;
  const double bk = 1.4 * std::clamp(1.0 - (x - 20.0) / 25.0, 0.0, 1.0);
  const double tk = -0.25 * std::clamp((x - 30.0) / 20.0, 0.0, 1.0);
  // Both forms give 1 at size 1. At size 0.5 the lowest keys get 1 + 1.4 * 0.5 = 1.7. Above size 1
  // the negative power brings the bass below 1, and its base is never under 0.75.
  const double h = g >= 0 ? (bk + tk) * g + 1.0 : pmath::pow(1.0 + bk + tk, 1.6 * g);
  return pmath::pow(10.0, e - 4.06) * h;
}

SustainRates Model::sustain_rates(std::size_t k, double f) const {
  const Params& p = key_params(k);
  const double x = static_cast<double>(k);
  static constexpr std::array<std::pair<double, double>, 4> kRegister = {
      {{0, 0.3}, {45, 0.5}, {72, 1}, {87, 1}}};
  const double t = model::rule_ring_time(x);
  const double o = curves::linear(kRegister, x) - 1.0;
  const double s = std::max(p.value(kSustain), 0.01);
  const double z = 1.0 - 0.45 * (1.0 - p.value(kSize)) * std::clamp(1.0 - x / 60.0, 0.0, 1.0);
  double q = f * f * (1.0 + p.value(kHfRegister) * o) * 0.00000045 / (s * p.value(kHfSustain));
  const double ceiling = p.value(kHfCeiling);
  // Halves the loss at the ceiling frequency. Since q grows with the square of f, far above the
  // ceiling it levels off instead of climbing on.
  if (ceiling > 0) q = q / ((f / ceiling) * (f / ceiling) + 1.0);
  const double d = model::damper_strength(p, k);
  SustainRates rates;
  rates.undamped = 6.9078 / (z * t * s) + q;
  // At strength 1 a very low partial falls 60 dB in 0.9 s and one at 6000 Hz in half that. Zero is
  // the mark for a key without a damper.
  rates.damped = d == 0 ? 0.0 : (1.0 + f / 6000.0) * 6.9078 * d / 0.9;
  return rates;
}

RuleHammer Model::hammer(std::size_t k, double v, bool soft) const {
  return hammer_of(k, v, soft, key_params(k).value(kHardness));
}

RuleHammer Model::hammer_of(std::size_t k, double v, bool soft, double hardness) const {
  const double f0 = fundamental(k);
  const double vb = key_params(k).value(kVelocityBrightness);
  const double uc = rules_.una_corda;
  const double tt = rules_.treble_taper;
  const double bt = rules_.bass_taper;
  const double x = static_cast<double>(k) / 87.0;
  // Brightness is neutral at a velocity of 0.75, the strike the gains are set for. With vb at 1, a
  // velocity of 1 doubles the cutoff and 0.5 halves it.
  const double lift = pmath::exp2((v - 0.75) * 4.0 * vb);
  RuleHammer h;
  // The second argument is a floor tied to the fundamental, so that a soft hammer or light strike
  // does not push the cutoff far below it; the floor itself moves only with the fourth root of
  // lift.
  h.cutoff_hz =
      std::max((hardness * 1.1 + 0.45) * (2.4 * f0 + 350.0) * lift * (soft ? 1.0 - 0.5 * uc : 1.0),
               1.6 * f0 * pmath::pow(lift, 0.25));
  // Treble taper trades a square law for a steeper cubic: the top key adds 1.5 at taper 0 and 2.6
  // at taper 1. The bass term fades out at key 36, and lighter strikes roll off faster.
  h.exponent = 2.6 * tt * x * x * x + 1.5 * (1.0 - tt) * x * x + 2.0 + 1.2 * (1.0 - v) * vb +
               2.0 * bt * std::max(1.0 - static_cast<double>(k) / 36.0, 0.0) + (soft ? uc : 0.0);
  h.key = k;
  return h;
}

Excitation Model::excitation(unsigned n, double f, const RuleHammer& h) const {
  const double sp = rules_.strike_position;
  const double x = static_cast<double>(h.key) / 87.0;
  const double nn = static_cast<double>(n);
  const double low = 1.0 / (1.0 + pmath::pow(f / h.cutoff_hz, h.exponent));
  // A partial with a node at the strike point would vanish: n = 8 at position 0.125 gives a sine
  // of zero, held at 0.02. The power falls from 1 at key 0 to 0.3 at key 87, which makes such gaps
  // shallower in the treble.
  const double amplitude =
      low / std::sqrt(nn) *
      pmath::pow(std::max(std::abs(pmath::sin(kPi * nn * sp)), 0.02), 1.0 - 0.7 * x * x) /
      (1.0 + (70.0 / f) * (70.0 / f));
  return {amplitude, low};
}

double Model::hardness_compensation(std::size_t k, unsigned velocity, bool soft,
                                    double hardness) const {
  // Hardness is not part of the index, so calls for one key must pass the same hardness: the first
  // ratio stored is the one returned afterwards.
  std::atomic<std::uint64_t>& slot =
      compensations_[(k * 128 + std::min(velocity, 127u)) * 2 + (soft ? 1 : 0)];
  const std::uint64_t kept = slot.load(std::memory_order_relaxed);
  // The bits are compared because a NaN compared as a double is unequal even to itself.
  if (kept != kUnworked) return std::bit_cast<double>(kept);
  const double vn = static_cast<double>(velocity) / 127.0;
  auto e = [&](double x, double y) { return rule_energy(k, hammer_of(k, x, soft, y)); };
  // The change in energy between this strike and the 0.75 strike at hardness 0.55, over the same
  // change at the given hardness. At 0.55 the two match and the ratio is 1. The floor prevents
  // division by zero.
  const double ratio =
      e(vn, 0.55) * e(0.75, hardness) / std::max(e(vn, hardness) * e(0.75, 0.55), 1e-300);
  // Relaxed order is enough: the slot is the whole result and guards no other data, and threads
  // that race here store the same value.
  slot.store(std::bit_cast<std::uint64_t>(ratio), std::memory_order_relaxed);
  return ratio;
}

double Model::rule_energy(std::size_t k, const RuleHammer& h) const {
  const double f0 = fundamental(k);
  const double b = inharmonicity_of(k);
  double sum = 0;
  for (unsigned n = 1; n <= 200; ++n) {
    const double nn = static_cast<double>(n);
    const double f = nn * f0 * std::sqrt(1.0 + nn * nn * b);
    // Partials rise with n, so the first one above 16 kHz ends the sum. At 440 Hz tuning and size
    // 1 the top key counts three.
    if (f > 16000.0) break;
    const double a = excitation(n, f, h).amplitude;
    sum += a * a;
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------

namespace model {

namespace {

// Out of line, so that the check itself stays small where it is inlined.
[[noreturn]] void key_index_out_of_range(std::size_t key_index) {
  // The longest text, with a 20-digit index, takes 45 bytes including its terminator.
  char message[48];
  std::snprintf(message, sizeof message, "key index %zu outside 0..87", key_index);
  fatal(message);
}

// Rule ring time of a key index in seconds, geometric between the breakpoints.
constexpr std::array<std::pair<double, double>, 5> kRingTimes = {
    {{0, 27}, {24, 40}, {48, 20}, {66, 11}, {87, 4}}};

}  // namespace

void check_key_index(std::size_t key_index) {
  // One comparison covers both ends, as the index is unsigned: build_note turns MIDI key 20 into
  // 255, which is refused here.
  if (key_index >= kPianoKeys) key_index_out_of_range(key_index);
}

// Key 12, midway between 27 s and 40 s, gives the geometric mean, about 32.9 s.
double rule_ring_time(double key_index) { return curves::geometric(kRingTimes, key_index); }

double damper_strength(const Params& p, std::size_t k) {
  // Keys from 68 up have no damper unless top dampers are switched on. The squared scale below
  // turns a strength of 0.5 into 0.25.
  const double d = (k < 68 || p.value(kTopDampers) >= 0.5) ? p.value(kDamper) : 0.0;
  return p.value(kDamperScale) >= 0.5 ? d * d : d;
}

namespace {

// Key indexes at which the rows below apply exactly; movement_share blends between neighbouring
// rows.
constexpr std::array<double, 7> kMovementKeys = {3, 15, 27, 39, 51, 63, 75};
constexpr std::array<std::array<double, 5>, 7> kMovementRows = {{
    {0.6, 1.2, 1.4, 2, 2},
    {0.6, 1.2, 1.4, 2, 2},
    {0.4, 0.65, 0.8, 1, 1.1},
    {0.3, 0.8, 1.1, 1.4, 1.3},
    {0.75, 1, 1.2, 1, 0.8},
    {0.75, 1, 1.2, 1, 0.8},
    {0.8, 1, 1, 1, 1},
}};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whole-piece number reading; "inf", "nan" and hex forms are not numbers here.
bool read_number(std::string_view text, double& out) {
  if (text.empty()) return false;
  // from_chars does not accept a leading plus sign, so one is taken off first.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // Requiring the end of the text refuses a piece such as 1.5x, of which from_chars would read
  // only the start.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

}  // namespace

std::array<std::array<double, 5>, 7> movement_rows_from(const char* text) {
  if (text == nullptr || !valid_utf8(text)) return kMovementRows;
  std::vector<double> numbers;
  std::string_view rest(text);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    double value;
    if (read_number(piece, value)) numbers.push_back(value);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would leave the last
    // piece in place and loop forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Unreadable or empty pieces were skipped, not read as zero, so the count is taken over the
  // readable numbers alone.
  if (numbers.size() != 35) return kMovementRows;
  std::array<std::array<double, 5>, 7> rows{};
  // Row by row: number 7, counted from 0, lands in row 1, column 2.
  for (std::size_t i = 0; i < 35; ++i) rows[i / 5][i % 5] = numbers[i];
  return rows;
}

const std::array<std::array<double, 5>, 7>& movement_rows() {
  // The static initialiser runs once, even when several threads arrive together, so a later change
  // of the environment has no effect. The rows are copied out before the text is destroyed.
  static const std::array<std::array<double, 5>, 7> rows = [] {
    const std::optional<std::string> text = platform::env("MELVARK_MOVEMENT");
    if (text) measured::note_override("MELVARK_MOVEMENT", *text);
    return movement_rows_from(text ? text->c_str() : nullptr);
  }();
  return rows;
}

double movement_share(std::size_t k, unsigned n) {
  const auto& rows = movement_rows();
  const std::size_t j = std::min(std::max(n, 1u), 5u) - 1;
  // Picks the anchor at or below the key and stops at 5, so that row h + 1 exists.
  const std::size_t h = k >= 63 ? 5 : k >= 51 ? 4 : k >= 39 ? 3 : k >= 27 ? 2 : k >= 15 ? 1 : 0;
  // The clamp holds the end rows: keys under 3 use the first and keys over 75 the last. Key 33 is
  // halfway from 27 to 39, so with the built-in rows partial 1 gets 0.35, between 0.4 and 0.3.
  const double t = std::clamp(
      (static_cast<double>(k) - kMovementKeys[h]) / (kMovementKeys[h + 1] - kMovementKeys[h]), 0.0,
      1.0);
  return rows[h][j] + (rows[h + 1][j] - rows[h][j]) * t;
}

}  // namespace model
}  // namespace melvark
