/*
 * Derives repeatable random character from seeds and computes the start angles of unison strings.
 * A seed feeds a generator whose draws shape sets of smooth curves; a voice holds one or two
 * weighted sets and sums them at a partial's octave or a key's place, scaled by depth and clamped.
 * The character settings come from a separate stream of the same seed. Results depend on the order
 * of the draws, so reordering them changes what an existing seed gives. The unison functions use
 * no randomness: one solves for angles, the other finds the share of those angles that gives a
 * wanted coherence.
 */
#include "melvark-core/model/voice.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "melvark-core/cast.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

// Two different constants mixed into the seed, so that the curves and the character settings start
// from different generator states.
constexpr uint64_t kVoiceStream = 0x9e370fb8b1149115ULL;
constexpr uint64_t kCharacterStream = 0x9e37bd1bd3345c14ULL;

struct Range {
  double lo, hi;
};
// Spatial-frequency ranges of C0 to C4.
constexpr std::array<Range, 5> kCurveRanges = {
    {{0.15, 1.1}, {0.1, 0.6}, {0.1, 0.6}, {0.3, 1.5}, {0.3, 1.5}}};

voice::CurveSet make_set(uint64_t seed, double weight) {
  Rng rng = Rng::from_state(seed ^ kVoiceStream);
  voice::CurveSet set;
  // All curves share one generator, so each curve's shape depends on the draws made by those
  // before it.
  for (std::size_t i = 0; i < set.curves.size(); ++i)
    set.curves[i] = voice::Curve(rng, kCurveRanges[i].lo, kCurveRanges[i].hi);
  set.weight = weight;
  return set;
}

// Octaves above A0; everything at or below A0 reads the curves at 0.
double octave_of(double freq_hz) { return pmath::log2(std::max(freq_hz / 27.5, 1.0)); }

// Linear between points, held beyond them.
template <std::size_t N>
double piecewise(double x, const std::array<std::pair<double, double>, N>& pts) {
  // Needs points ascending in x. With (0.25, 0.25) and (0.5, 1) as neighbours, x = 0.375 gives
  // 0.25 + 0.75 * 0.5 = 0.625.
  if (x <= pts[0].first) return pts[0].second;
  for (std::size_t i = 1; i < N; ++i) {
    if (x <= pts[i].first) {
      const auto [x0, y0] = pts[i - 1];
      const auto [x1, y1] = pts[i];
      return y0 + (y1 - y0) * ((x - x0) / (x1 - x0));
    }
  }
  return pts[N - 1].second;
}

}  // namespace

namespace voice {

Curve::Curve(Rng& rng, double lo, double hi) {
  double sum_sq = 0;
  for (Component& c : components_) {
    c.freq = lo + (hi - lo) * rng.uniform();
    c.phase = kTwoPi * rng.uniform();
    // An amplitude of at least 0.5 keeps each cosine audible in the sum and keeps the divisor
    // below well above 0.
    c.amp = rng.uniform() + 0.5;
    sum_sq += c.amp * c.amp;
  }
  // The mean of cos^2 is 1/2, so this gives the curve a mean square of 1.
  const double z = std::sqrt(0.5 * sum_sq);
  // With five amplitudes of 1, z is sqrt(2.5) and each becomes 0.632; five times 0.4 / 2 is a mean
  // square of 1.
  for (Component& c : components_) c.amp = c.amp / z;
}

double Curve::at(double x) const {
  double sum = 0;
  for (const Component& c : components_) sum += c.amp * pmath::cos(kTwoPi * c.freq * x + c.phase);
  return sum;
}

Voice::Voice(uint64_t seed, double depth, uint64_t template_seed) {
  // Depth multiplies each reading, so seed 0 leaves the ring factor at 1 and both dB offsets at 0
  // although a set is still stored.
  depth_ = seed != 0 ? std::min(std::max(depth, 0.0), 16.0) : 0.0;
  if (template_seed != 0 && template_seed != seed) {
    // The squares of the weights add up to 1, so two unrelated sets vary as widely as one. Equal
    // seeds take the other branch, because identical curves would add up to 1.254 times their
    // size.
    sets_.push_back(make_set(template_seed, std::sqrt(1 - 0.3 * 0.3)));
    sets_.push_back(make_set(seed, 0.3));
  } else {
    sets_.push_back(make_set(seed, 1));
  }
}

Voice Voice::character(uint64_t seed, uint64_t variation_seed, double amount, double depth) {
  Voice v;
  v.depth_ = seed != 0 ? std::min(std::max(depth, 0.0), 16.0) : 0.0;
  const double x = std::clamp(amount, 0.0, 1.0);
  // The same constant-power blend with a free amount: 0.6 weighs the seed 0.8 and the variation
  // 0.6. Without a distinct variation seed, or at amount 0, one set of weight 1 does.
  if (variation_seed != 0 && variation_seed != seed && x > 0) {
    v.sets_.push_back(make_set(seed, std::sqrt(1 - x * x)));
    v.sets_.push_back(make_set(variation_seed, x));
  } else {
    v.sets_.push_back(make_set(seed, 1));
  }
  return v;
}

double Voice::ring(double freq_hz) const {
  const double o = octave_of(freq_hz);
  double sum = 0;
  // The sum is in powers of two: at depth 2, a single set with a curve value of 1 gives 2 * 0.5 =
  // 1, which doubles the ring time.
  for (const CurveSet& s : sets_) sum += s.weight * 0.5 * s.curves[1].at(o);
  return pmath::exp2(std::clamp(depth_ * sum, -6.0, 6.0));
}

double Voice::bloom_db(double freq_hz) const {
  const double o = octave_of(freq_hz);
  double sum = 0;
  for (const CurveSet& s : sets_) sum += s.weight * 3.5 * s.curves[2].at(o);
  return std::clamp(depth_ * sum, -96.0, 96.0);
}

double Voice::level_db(std::size_t key, unsigned partial, double freq_hz) const {
  const double o = octave_of(freq_hz);
  const double place = static_cast<double>(key) / 87;
  // Partial numbers count from 1; a 0 would make the per-octave tilt infinite.
  const unsigned n = std::max(partial, 1u);
  // Octaves above the first partial: partial 4 gives 2, so curve 3 acts as a slope in dB per
  // octave.
  const double tilt = pmath::log2(static_cast<double>(n));
  // Odd and even partials move in opposite directions, by 1.25 dB each way when curve 4 reads 1 at
  // depth 1.
  const double odd = n % 2 == 1 ? 0.5 : -0.5;
  double sum = 0;
  for (const CurveSet& s : sets_) {
    sum += s.weight * (4 * s.curves[0].at(o) + tilt * s.curves[3].at(place) +
                       2.5 * odd * s.curves[4].at(place));
  }
  return std::clamp(depth_ * sum, -120.0, 120.0);
}

}  // namespace voice

namespace model {

Character Character::of(uint64_t seed, double strength) {
  const double x = std::clamp(strength / 100, 0.0, 1.0);
  static constexpr std::array<std::pair<double, double>, 5> kShare = {
      {{0, 0}, {0.1, 0.1}, {0.25, 0.25}, {0.5, 1}, {1, 2}}};
  // Strength 50 gives b = 1 and 100 gives 2; up to 25 b equals x, so weak settings grow slowly.
  const double b = x == 0 ? 0.0 : piecewise(x, kShare);
  Rng rng = Rng::from_state(seed ^ kCharacterStream);
  Character c;
  // Each setting scales b by its own factor from 0.6 to 1.4. At full strength that could reach
  // 2.8, which the clamp holds at 2.
  c.range = std::clamp((0.6 + 0.8 * rng.uniform()) * b, 0.0, 2.0);
  c.spread = std::clamp((0.6 + 0.8 * rng.uniform()) * b, 0.0, 2.0);
  c.depth = std::clamp((0.6 + 0.8 * rng.uniform()) * b, 0.0, 2.0);
  c.texture = std::clamp((0.6 + 0.8 * rng.uniform()) * b, 0.0, 2.0);
  const double t = 2 * rng.uniform() - 1;
  // Increases reach three times as far as decreases: at full strength the value runs from 0 up to
  // 4. At strength 0 both this and the attractor are exactly 1.
  c.key_variation = 1 + x * (t > 0 ? 3 * t : t);
  c.attractor = 1 + x * (2 * rng.uniform() - 1);
  return c;
}

CharacterShare character_share(double seed, double character) {
  CharacterShare out;
  out.seed = saturate_cast<uint64_t>(seed);
  if (out.seed == 0) return out;
  const double x = std::clamp(character / 100, 0.0, 1.0);
  // Unlike the table in Character::of, this one ends at 1, so the share is full from a character
  // of 50 upward.
  static constexpr std::array<std::pair<double, double>, 5> kShare = {
      {{0, 0}, {0.1, 0.1}, {0.25, 0.25}, {0.5, 1}, {1, 1}}};
  out.share = x == 0 ? 0.0 : piecewise(x, kShare);
  return out;
}

std::array<double, 3> unison_start(unsigned strings, double share) {
  // A quarter turn apart, two strings have a coherence of cos(pi / 2) = 0.
  if (strings == 2) return {0, kPi / 2, 0};
  if (strings != 3) return {0, 0, 0};

  struct Row {
    double x, theta2_deg, theta3_deg;
  };
  // Starting points for the solver below, ascending in x. The last row already solves both
  // equations: at x = 1 the cosines are -0.5, 1 and -0.5.
  static constexpr std::array<Row, 7> kRows = {{{0.05, -160, 9},
                                                {0.1, -151.4, 13.1},
                                                {0.25, -137.3, 16.5},
                                                {0.36, -131.1, 16.2},
                                                {0.5, -125.9, 14.2},
                                                {0.7, -121.8, 9.3},
                                                {1, -120, 0}}};
  const double x = std::clamp(share, 0.05, 1.0);
  std::size_t h = 0;
  // The bound stops h at the row before the last, so h + 1 stays in the table even at x = 1. For x
  // = 0.3, h is 2 and t is 0.05 / 0.11.
  for (std::size_t i = 0; i + 1 < kRows.size() - 1 && kRows[i + 1].x <= x; ++i) h = i + 1;
  const Row& lo = kRows[h];
  const Row& hi = kRows[h + 1];
  const double t = (x - lo.x) / (hi.x - lo.x);
  const double deg = kPi / 180;
  double a = (lo.theta2_deg + (hi.theta2_deg - lo.theta2_deg) * t) * deg;
  double b = (lo.theta3_deg + (hi.theta3_deg - lo.theta3_deg) * t) * deg;

  // Newton on: cos a + cos b + x cos(b - a) = 0 and sin a + 2 sin b + x sin(b - a) = 0.
  for (int step = 0; step < 6; ++step) {
    const double sd = pmath::sin(b - a);
    const double cd = pmath::cos(b - a);
    const double f1 = pmath::cos(a) + pmath::cos(b) + x * cd;
    const double f2 = pmath::sin(a) + 2 * pmath::sin(b) + x * sd;
    // j11 to j22 are the derivatives of f1 and f2 by a and b; the step solves the 2 by 2 system by
    // its determinant.
    const double j11 = -pmath::sin(a) + x * sd;
    const double j12 = -pmath::sin(b) - x * sd;
    const double j21 = pmath::cos(a) - x * cd;
    const double j22 = 2 * pmath::cos(b) + x * cd;
    const double det = j11 * j22 - j12 * j21;
    // With a determinant this close to 0 the step would be huge, so the angles reached so far are
    // kept.
    if (std::abs(det) < 1e-9) break;
    a -= (j22 * f1 - j12 * f2) / det;
    b -= (j11 * f2 - j21 * f1) / det;
  }
  return {0, a, b};
}

double unison_share(double angle_a, double angle_b, unsigned strings, double pair_weight,
                    double target) {
  // At share 0 the strings coincide and the coherence is 1, so a target of 1 or more needs no
  // search.
  if (strings < 2 || target >= 1) return 0;
  const auto coherence = [&](double s) {
    if (strings == 2) return pmath::cos(angle_a * s);
    return (pmath::cos(angle_a * s) + pmath::cos(angle_b * s) +
            pair_weight * pmath::cos((angle_b - angle_a) * s)) /
           (2 + pair_weight);
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 16; ++i) {
    // Bisection, which relies on coherence falling as the share grows. Two strings at pi / 2 with
    // target 0.5 converge on 2/3. A target below the coherence at each midpoint ends just under 1.
    const double mid = (lo + hi) / 2;
    if (target < coherence(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2;
}

}  // namespace model

}  // namespace melvark
