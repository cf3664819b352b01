/*
 * Turns eight target gains into a chain of biquad filters and runs stereo blocks through it in
 * place. A chain is designed by building trial sections, summing their responses in dB at the
 * measuring frequencies and nudging the section gains towards the targets over a fixed number of
 * passes. Sections that end up near 0 dB are dropped, and the rest get zeroed filter states.
 * Processing then carries those states from block to block, so blocks must arrive in signal order.
 */
#include "melvark-core/signal/eq.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <numbers>

#include "melvark-core/base/params.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace eq {
namespace {

constexpr double kMaxFraction = 0.45;  // of the sample rate, for every frequency used here
constexpr int kCorrectionPasses = 12;
constexpr double kCorrectionStep = 0.8;
constexpr double kSectionLimitDb = 24;
constexpr double kFlatTargetDb = 1e-6;
constexpr double kNegligibleSectionDb = 1e-4;

// Keeps a frequency below Nyquist, so that w stays under pi and its sine positive. At a sample
// rate of 8000 Hz the limit is 3600 Hz, so the 4000 Hz band moves down to 3600.
double held(double freq_hz, double sample_rate) {
  return std::min(freq_hz, kMaxFraction * sample_rate);
}

}  // namespace

Section::Section(std::size_t band, double gain_db, double sample_rate) {
  assert(band < kBands);
  // The square root of the linear gain: numerator and denominator each take one factor, so a peak
  // reaches a * a at its centre. At 0 dB a is 1, both polynomials match and the section passes its
  // input unchanged.
  const double a = pmath::pow(10.0, gain_db / 40.0);
  const double w = 2.0 * std::numbers::pi * held(kSectionHz[band], sample_rate) / sample_rate;
  const double cw = pmath::cos(w);
  const double sw = pmath::sin(w);
  double nb0, nb1, nb2, na0, na1, na2;
  if (band == 0 || band == kBands - 1) {
    // Shelf slope 1.
    const double beta = 2.0 * std::sqrt(a) * sw * 0.5 * std::sqrt(2.0);
    if (band == 0) {
      nb0 = a * ((a + 1) - (a - 1) * cw + beta);
      nb1 = 2 * a * ((a - 1) - (a + 1) * cw);
      nb2 = a * ((a + 1) - (a - 1) * cw - beta);
      na0 = (a + 1) + (a - 1) * cw + beta;
      na1 = -2 * ((a - 1) + (a + 1) * cw);
      na2 = (a + 1) + (a - 1) * cw - beta;
    } else {
      nb0 = a * ((a + 1) + (a - 1) * cw + beta);
      nb1 = -2 * a * ((a - 1) + (a + 1) * cw);
      nb2 = a * ((a + 1) + (a - 1) * cw - beta);
      na0 = (a + 1) - (a - 1) * cw + beta;
      na1 = 2 * ((a - 1) - (a + 1) * cw);
      na2 = (a + 1) - (a - 1) * cw - beta;
    }
  } else {
    const double alpha = sw / 1.8;  // Q = 0.9
    nb0 = 1 + alpha * a;
    nb1 = -2 * cw;
    nb2 = 1 - alpha * a;
    na0 = 1 + alpha / a;
    na1 = -2 * cw;
    na2 = 1 - alpha / a;
  }
  a1 = na1 / na0;
  a2 = na2 / na0;
  b0 = nb0 / na0;
  b1 = nb1 / na0;
  b2 = nb2 / na0;
}

double Section::response_db(double freq_hz, double sample_rate) const {
  const double w = 2.0 * std::numbers::pi * freq_hz / sample_rate;
  const std::complex<double> z1 = pmath::polar(1.0, -w);
  const std::complex<double> z2 = pmath::polar(1.0, -2.0 * w);
  const std::complex<double> num = b0 + b1 * z1 + b2 * z2;
  const std::complex<double> den = 1.0 + a1 * z1 + a2 * z2;
  // std::norm is the squared magnitude, hence the factor 10 rather than 20.
  return 10.0 * pmath::log10(std::norm(num) / std::norm(den));
}

}  // namespace eq

std::optional<Eq> Eq::from_params(const Params& params, double sample_rate) {
  std::array<double, eq::kBands> gains_db{};
  for (std::size_t j = 0; j < eq::kBands; ++j) {
    gains_db[j] = std::clamp(params.value(eq::kBandParams[j]), -12.0, 12.0);
  }
  return with_gains(gains_db, sample_rate);
}

std::optional<Eq> Eq::with_gains(const std::array<double, eq::kBands>& gains_db,
                                 double sample_rate) {
  using eq::kBands;
  if (std::all_of(gains_db.begin(), gains_db.end(),
                  [](double g) { return std::abs(g) < eq::kFlatTargetDb; })) {
    return std::nullopt;
  }
  std::array<double, kBands> measure_hz{};
  for (std::size_t j = 0; j < kBands; ++j) measure_hz[j] = eq::held(eq::kMeasureHz[j], sample_rate);

  std::array<double, kBands> g = gains_db;
  for (int pass = 0; pass < eq::kCorrectionPasses; ++pass) {
    std::array<eq::Section, kBands> sections;
    for (std::size_t j = 0; j < kBands; ++j) sections[j] = eq::Section(j, g[j], sample_rate);
    std::array<double, kBands> response{};
    for (std::size_t j = 0; j < kBands; ++j) {
      // Sections in series multiply their magnitudes, so their dB values add.
      for (const eq::Section& s : sections) response[j] += s.response_db(measure_hz[j], sample_rate);
    }
    // Runs only after all the responses are measured, so every band is corrected from the same
    // trial chain. With a target of 6 dB and a response of 7.5 dB, the gain moves by 0.8 * -1.5 =
    // -1.2 dB.
    for (std::size_t j = 0; j < kBands; ++j) {
      g[j] = std::clamp(g[j] + eq::kCorrectionStep * (gains_db[j] - response[j]),
                        -eq::kSectionLimitDb, eq::kSectionLimitDb);
    }
  }

  Eq result;
  result.section_gains_db_ = g;
  for (std::size_t j = 0; j < kBands; ++j) {
    if (std::abs(g[j]) > eq::kNegligibleSectionDb) {
      result.sections_.emplace_back(j, g[j], sample_rate);
    }
  }
  // One state per section kept, not per band: process pairs the two vectors by index.
  result.states_.assign(result.sections_.size(), State{});
  return result;
}

namespace {

// Runs one channel through one section; exact silence into a resting filter is left alone.
void filter_channel(const eq::Section& s, double& s1, double& s2, std::span<float> x) {
  // The states must be zero too, since a silent block after sound still has to carry the filter's
  // ringing.
  if (s1 == 0.0 && s2 == 0.0 &&
      std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; })) {
    return;
  }
  double z1 = s1, z2 = s2;
  for (float& v : x) {
    const double in = v;
    const double y = s.b0 * in + z1;
    // Reads z2 from the previous sample, so it must come before z2 is updated.
    z1 = s.b1 * in - s.a1 * y + z2;
    z2 = s.b2 * in - s.a2 * y;
    v = static_cast<float>(y);
  }
  s1 = z1;
  s2 = z2;
}

}  // namespace

void Eq::process(std::span<float> left, std::span<float> right) {
  assert(left.size() == right.size());
  for (std::size_t k = 0; k < sections_.size(); ++k) {
    State& st = states_[k];
    filter_channel(sections_[k], st[0], st[1], left);
    filter_channel(sections_[k], st[2], st[3], right);
  }
}

}  // namespace melvark
