/*
 * Looks up and smooths level tables by key and velocity, and works out how partials sound through
 * the body's frequency response. The tables pass through parse, whose shape check lets db index
 * without checks, and are then held as constant statics; the evened table is derived from the
 * strike table. For the body, with_send builds the channel, send and smoothed energy arrays on one
 * shared bin axis. feed_share and early_energy read those arrays between bins and split a partial
 * the same way: a part that bypasses the body and a body part scaled by the share.
 */
#include "melvark-core/model/regulate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <type_traits>
#include <utility>

#include "melvark-core/signal/fft.h"
#include "melvark-core/model/voicing.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

Result<Regulation> Regulation::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"velocities", "db"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 2, true);
  if (!f) return std::move(f).take_error();
  Regulation out;
  if (Status s = measured::decode(*(*f)[0], out.velocities); !s) return std::move(s).take_error();
  if (Status s = measured::decode(*(*f)[1], out.rows); !s) return std::move(s).take_error();
  // Requiring at least one velocity lets db take the first and last value of a row.
  const bool shaped = !out.velocities.empty() && out.rows.size() == 88 &&
                      std::all_of(out.rows.begin(), out.rows.end(), [&](const auto& row) {
                        return row.size() == out.velocities.size();
                      });
  if (!shaped) return fail("regulation table: 88 keys of one value per velocity expected");
  return out;
}

double Regulation::db(std::uint8_t key, double velocity) const {
  // Key 60 reads row 39; key 15 is held to row 0 and key 120 to row 87.
  const std::size_t row_index = std::clamp<unsigned>(key, 21, 108) - 21u;
  const std::vector<double>& row = rows[row_index];
  const std::size_t n = velocities.size();
  const std::size_t g = measured::upper_bound_count(velocities, velocity);
  // The two end cases also keep g - 1 and g inside the row for the blend below.
  if (g == 0) return row.front();
  if (g == n) return row[n - 1];
  // With velocities 40 and 80, velocity 50 gives f = 0.25, so values of -2 and 2 dB blend to -1
  // dB.
  const double f = (velocity - velocities[g - 1]) / (velocities[g] - velocities[g - 1]);
  return (1.0 - f) * row[g - 1] + f * row[g];
}

Regulation Regulation::evened(const Regulation& strike) {
  const std::size_t keys = strike.rows.size();
  Regulation out = strike;
  // Without rows, keys - 1 below would wrap around.
  if (keys == 0) return out;
  std::vector<double> window;
  std::vector<double> medians(keys);
  for (std::size_t c = 0; c < strike.velocities.size(); ++c) {
    for (std::size_t i = 0; i < keys; ++i) {
      // The window shrinks at the keyboard's ends: the first key sees rows 0 to 3 only. It reads
      // the unsmoothed strike table, so results do not depend on the order of the keys.
      const std::size_t first = i >= 3 ? i - 3 : 0;
      const std::size_t last = std::min(keys - 1, i + 3);
      window.clear();
      for (std::size_t r = first; r <= last; ++r) window.push_back(strike.rows[r][c]);
      std::sort(window.begin(), window.end());
      // For an even count this is the upper of the two middle values.
      medians[i] = window[window.size() / 2];
    }
    for (std::size_t i = 0; i < keys; ++i) {
      // An end key stands in for its absent neighbour and so counts twice: medians 3 and 6 at the
      // bottom give (3 + 3 + 6) / 3 = 4 for the first key.
      const std::size_t below = i > 0 ? i - 1 : 0;
      const std::size_t above = std::min(keys - 1, i + 1);
      out.rows[i][c] = (medians[below] + medians[i] + medians[above]) / 3.0;
    }
  }
  return out;
}

namespace {

const Regulation* present(const std::optional<Regulation>& table) {
  return table ? &*table : nullptr;
}

}  // namespace

const Regulation* Regulation::strike() {
  static const std::optional<Regulation> table =
      measured::load_table<Regulation>("MELVARK_STRIKE", BuiltinTable::Strike, &parse);
  return present(table);
}

const Regulation* Regulation::strike_evened() {
  // Calling strike() here makes sure that its table is loaded first; if it is absent, this one
  // stays absent too.
  static const std::optional<Regulation> table = [] {
    const Regulation* source = strike();
    return source ? std::optional<Regulation>(evened(*source)) : std::nullopt;
  }();
  return present(table);
}

const Regulation* Regulation::built_in() {
  static const std::optional<Regulation> table =
      measured::load_table<Regulation>("MELVARK_REGULATION", BuiltinTable::Regulation, &parse);
  return present(table);
}

const Regulation* Regulation::top_level() {
  static const std::optional<Regulation> table =
      measured::load_table<Regulation>("MELVARK_TOP_LEVEL", BuiltinTable::TopLevel, &parse);
  return present(table);
}

// ---------------------------------------------------------------------------------------------
// Body response

namespace {

using Complex = std::complex<double>;

// At 48000 Hz this gives bins about 0.73 Hz apart, however short the responses are.
constexpr std::size_t kMinTransform = 65536;
constexpr double kThirdOctave = 1.2599210498948732;  // 2^(1/3)
constexpr double kInterferenceHz = 40.0;

Complex widen(std::complex<float> z) { return {z.real(), z.imag()}; }
std::complex<float> narrow(Complex z) {
  return {static_cast<float>(z.real()), static_cast<float>(z.imag())};
}

// Mean of e over a third of an octave on either side of each bin, never fewer than 8 bins
// either side; linear time through prefix sums.
std::vector<float> smooth_bins(const std::vector<double>& e) {
  const std::size_t m = e.size();
  std::vector<double> prefix(m + 1, 0.0);
  for (std::size_t j = 0; j < m; ++j) prefix[j + 1] = prefix[j] + e[j];
  std::vector<float> out(m);
  for (std::size_t n = 0; n < m; ++n) {
    // The range is lo up to but not including hi. Bin 100 averages bins 79 to 125; bin 10, where a
    // third of an octave is narrower than 8 bins, averages 2 to 18. At the ends of the spectrum
    // the range is cut short but still holds the bin itself, so the divisor is never 0.
    const std::size_t lo =
        std::min(n >= 8 ? n - 8 : 0, static_cast<std::size_t>(std::floor(n / kThirdOctave)));
    const std::size_t hi =
        std::min(std::max(static_cast<std::size_t>(std::floor(n * kThirdOctave)) + 1, n + 9), m);
    out[n] = static_cast<float>((prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo));
  }
  return out;
}

// Where a frequency falls between bins b and b + 1 (weight t on b + 1); none at or beyond the
// last bin, and none for a negative or undefined frequency.
struct BinPlace {
  std::size_t b;
  double t;
};

std::optional<BinPlace> place(double freq_hz, double bin_hz, std::size_t bins) {
  const double k = freq_hz / bin_hz;
  if (!(k >= 0.0)) return std::nullopt;
  const double b = std::floor(k);
  // Tested as a double before the cast, since converting an infinite or huge value to an integer
  // is undefined. It also guarantees that lerp_bins can read bin b + 1.
  if (!(b + 1.0 < static_cast<double>(bins))) return std::nullopt;
  return BinPlace{static_cast<std::size_t>(b), k - b};
}

// Callers name T themselves, because a vector argument cannot deduce a span's element type. The
// values are widened first, so the blend runs in double.
template <typename T>
auto lerp_bins(std::span<const T> x, const BinPlace& p) {
  if constexpr (std::is_same_v<T, float>) {
    return (1.0 - p.t) * static_cast<double>(x[p.b]) + p.t * static_cast<double>(x[p.b + 1]);
  } else {
    return (1.0 - p.t) * widen(x[p.b]) + p.t * widen(x[p.b + 1]);
  }
}

// A key whose signed order is the IEEE total order of the double.
std::int64_t total_order_key(double x) {
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // For a negative number this flips every bit but the sign, which reverses the order of
  // magnitudes: -2 then sorts below -1. Other values keep their bits.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::size_t BodyResponse::transform_size(std::size_t left_len, std::size_t right_len) {
  // 70000 samples need 131072 points; empty responses still get the minimum.
  return std::max(kMinTransform, std::bit_ceil(std::max(left_len, right_len)));
}

std::optional<BodyResponse> BodyResponse::with_send(std::span<const float> left_ir,
                                                    std::span<const float> right_ir,
                                                    double sample_rate, const BodySend& send) {
  if (!(sample_rate > 0.0) || !std::isfinite(sample_rate)) return std::nullopt;
  const std::size_t n = transform_size(left_ir.size(), right_ir.size());
  const std::size_t bins = n / 2 + 1;

  // s[j] = (1 - H) g: the high-pass's complement, so what the body does not take.
  std::vector<Complex> s(bins, Complex(0.0, 0.0));
  if (send.enabled) {
    for (std::size_t j = 0; j < bins; ++j) {
      // z1 is a delay of one sample at bin j, so h is the filter's response there. Coefficients b0
      // + b1 + b2 = 0 give h = 0 at bin 0, and the send takes the full gain.
      const Complex z1 = pmath::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j) /
                                             static_cast<double>(n));
      const Complex z2 = z1 * z1;
      const Complex h = (double(send.b0) + double(send.b1) * z1 + double(send.b2) * z2) /
                        (1.0 + double(send.a1) * z1 + double(send.a2) * z2);
      s[j] = (1.0 - h) * static_cast<double>(send.gain);
    }
  }
  const double direct = send.direct;

  BodyResponse out;
  out.bin_hz_ = sample_rate / static_cast<double>(n);
  out.send_.resize(bins);
  // Without a send these are zeros, but the array keeps its full length so that the queries can
  // read it at any bin.
  for (std::size_t j = 0; j < bins; ++j) out.send_[j] = narrow(s[j] * direct);

  const RealFft<double>& fft = shared_real_fft<double>(n);
  AlignedVec<double> time(n);
  AlignedVec<std::complex<double>> spectrum(bins);
  auto transform = [&](std::span<const float> ir, std::vector<std::complex<float>>& dest) {
    // The buffer serves both channels; without clearing, the tail of a longer left response would
    // remain behind a shorter right one.
    std::fill(time.begin(), time.end(), 0.0);
    std::copy(ir.begin(), ir.end(), time.begin());
    fft.forward(time.data(), spectrum.data());
    dest.resize(bins);
    for (std::size_t j = 0; j < bins; ++j) {
      Complex x = spectrum[j];
      // With s = 0.25, direct = 1 and x = 2, the channel becomes 0.25 + 1.5 = 1.75.
      if (send.enabled) x = s[j] * direct + (1.0 - s[j]) * x;
      dest[j] = narrow(x);
    }
  };
  transform(left_ir, out.left_);
  transform(right_ir, out.right_);

  std::vector<double> e(bins);
  for (std::size_t j = 0; j < bins; ++j) {
    // Taking the stored send out again leaves the body part alone, the same difference that
    // feed_share scales.
    const Complex q = widen(out.send_[j]);
    e[j] = 0.5 * (std::norm(widen(out.left_[j]) - q) + std::norm(widen(out.right_[j]) - q));
  }
  out.body_energy_ = smooth_bins(e);
  return out;
}

float BodyResponse::feed_share(double freq_hz, float left, float right_in, float right_quad,
                               float limit) const {
  const std::optional<BinPlace> p = place(freq_hz, bin_hz_, bins());
  // Off the bin axis the body gives nothing to judge, so the share stays full.
  if (!p) return 1.0f;
  const Complex q = lerp_bins<std::complex<float>>(send_, *p);
  const Complex x1 = lerp_bins<std::complex<float>>(left_, *p);
  const Complex x2 = lerp_bins<std::complex<float>>(right_, *p);
  const double eb = lerp_bins<float>(body_energy_, *p);

  const Complex w = Complex(double(left) + double(right_in), double(right_quad)) / 4.0;
  // v1 and v2 reach the channels whatever the share is; g1 and g2 are the body parts that it
  // scales.
  const Complex v1 = double(left) + q * w;
  const Complex v2 = Complex(right_in, right_quad) + q * w;
  const Complex g1 = (x1 - q) * w;
  const Complex g2 = (x2 - q) * w;
  // The smoothed body energy is added without cross terms, so the reference ignores how the body's
  // phase meets the direct sound.
  const double expected = eb * std::norm(w) + 0.5 * (std::norm(v1) + std::norm(v2));
  // Also catches an undefined expectation.
  if (!(expected > 0.0)) return 1.0f;

  const double high = limit;
  // A limit of 2 accepts levels from 0.5 to 2. A limit below 1 accepts none, which leaves the
  // choice to the nearest miss.
  const double low = 1.0 / high;
  auto level = [&](double x) {
    return std::sqrt(0.5 * (std::norm(v1 + x * g1) + std::norm(v2 + x * g2)) / expected);
  };
  auto acceptable = [&](double s) { return low <= s && s <= high; };

  if (acceptable(level(1.0))) return 1.0f;
  double best_x = 0.0;
  double best_miss = HUGE_VAL;
  bool have_best = false;
  // Going down from 31/32 finds the highest acceptable grid share first, so the partial keeps as
  // much of the body as the grid shows to be possible.
  for (int step = 31; step >= 0; --step) {
    const double x = step / 32.0;
    const double s = level(x);
    if (acceptable(s)) {
      // The upper end has just been found unacceptable, by the previous step or by the test at 1.
      // Bisection keeps lo acceptable throughout and narrows the gap from 1/32 to 1/131072.
      double lo = x, hi = x + 1.0 / 32.0;
      for (int i = 0; i < 12; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (acceptable(level(mid))) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      return static_cast<float>(lo);
    }
    // On a logarithmic scale, levels of 2 and 0.5 miss by the same amount. On a tie the larger
    // share stays, as it was tried first.
    const double miss = std::abs(pmath::log(s));
    if (!have_best || miss < best_miss) {
      best_x = x;
      best_miss = miss;
      have_best = true;
    }
  }
  return static_cast<float>(best_x);
}

double BodyResponse::early_energy(std::span<const BodyPartial> partials,
                                  double window_s) const {
  Scratch scratch;
  return early_energy(partials, window_s, scratch);
}

double BodyResponse::early_energy(std::span<const BodyPartial> partials, double window_s,
                                  Scratch& scratch) const {
  if (partials.empty()) return 0.0;
  using Reach = Scratch::Reach;
  std::vector<Reach>& reach = scratch.reach_;
  // Clearing keeps the capacity, so a later list of no greater length needs no allocation. Calls
  // that overlap in time must not share a scratch.
  reach.clear();
  for (const BodyPartial& pt : partials) {
    Complex v1 = double(pt.left);
    Complex v2 = Complex(pt.right_in, pt.right_quad);
    // A partial off the bin axis still counts, with its direct sound alone.
    if (const std::optional<BinPlace> p = place(pt.freq_hz, bin_hz_, bins())) {
      const Complex q = lerp_bins<std::complex<float>>(send_, *p);
      Complex x1 = lerp_bins<std::complex<float>>(left_, *p);
      Complex x2 = lerp_bins<std::complex<float>>(right_, *p);
      if (pt.share != 1.0f) {
        // Only the body part shrinks: a send of 0.25 and a channel value of 1.75 at share 0.5 give
        // 1.0.
        x1 = q + double(pt.share) * (x1 - q);
        x2 = q + double(pt.share) * (x2 - q);
      }
      const Complex w =
          Complex(double(pt.left) + double(pt.right_in), double(pt.right_quad)) / 4.0;
      v1 += x1 * w;
      v2 += x2 * w;
    }
    const Complex a(pt.re, pt.im);
    reach.push_back({pt.freq_hz, pt.decay, a * v1, a * v2});
  }
  // In place: a stable sort would ask for a buffer.
  std::sort(reach.begin(), reach.end(), [](const Reach& x, const Reach& y) {
    // A plain comparison is no valid ordering for std::sort once a frequency is undefined; the key
    // gives every value a place.
    return total_order_key(x.freq_hz) < total_order_key(y.freq_hz);
  });

  const double t = window_s;
  double sum = 0.0;
  for (std::size_t j = 0; j < reach.size(); ++j) {
    const Reach& pj = reach[j];
    for (std::size_t k = j; k < reach.size(); ++k) {
      const Reach& pk = reach[k];
      // Frequencies ascend, so once one partial is too far away the later ones are as well.
      if (k != j && !(pk.freq_hz - pj.freq_hz <= kInterferenceHz)) break;
      // A partial's own term has no beat, whatever its frequency.
      const double beat_hz = k == j ? 0.0 : pj.freq_hz - pk.freq_hz;
      const Complex z(-(pj.decay + pk.decay), 2.0 * std::numbers::pi * beat_hz);
      // This is the integral of exp(z x time) from 0 to t. Near z = 0 the quotient tends to 0/0,
      // so its limit t is used. A lone partial of decay 5 over 0.1 s has z = -10 and gives about
      // 0.0632.
      const Complex integral =
          pmath::abs(z) * t < 1e-9 ? Complex(t, 0.0) : (pmath::exp(z * t) - 1.0) / z;
      const Complex c = pj.left * std::conj(pk.left) + pj.right * std::conj(pk.right);
      const double term = (c * integral).real();
      // The pair taken in the other order is the complex conjugate, so doubling the real part
      // covers both.
      sum += k == j ? term : 2.0 * term;
    }
  }
  // The half is the mean square of a sinusoid of amplitude 1. Leaving out distant pairs, or
  // rounding, can push the sum slightly below zero, hence the floor.
  return 0.5 * std::max(sum, 0.0);
}

}  // namespace melvark
