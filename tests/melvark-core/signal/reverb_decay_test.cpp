// The rooms ring as long as their reverb settings say: each octave band's decay, measured by
// Schroeder backward integration of the generated response, against the band's specified time.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/signal/reverb.h"

namespace melvark {
namespace {

// The response through a third-octave band-pass around the band's centre: two RBJ band-pass
// sections in cascade. A smooth filter rings for a few tens of milliseconds only (a brick-wall
// spectral mask would smear the direct sound over the whole tail), and the narrow band keeps the
// neighbouring bands, which overlap this one as triangles in log frequency, about 11 dB down.
std::vector<double> octave_band(const std::vector<float>& x, double rate, double centre_hz) {
  const double q = 1.0 / (std::pow(2.0, 1.0 / 6) - std::pow(2.0, -1.0 / 6));
  const double w0 = 2.0 * M_PI * centre_hz / rate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  const double b0 = alpha / a0, b2 = -alpha / a0;
  const double a1 = -2.0 * std::cos(w0) / a0, a2 = (1.0 - alpha) / a0;
  std::vector<double> y(x.begin(), x.end());
  for (int pass = 0; pass < 2; ++pass) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : y) {
      const double in = v;
      const double out = b0 * in + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

// Reverberation time from the Schroeder curve's fall from -10 to -30 dB (T20, past the early reflections and the tail's onset ramp), extrapolated to
// 60 dB.
double schroeder_t60(const std::vector<double>& x, double rate) {
  std::vector<double> energy(x.size() + 1, 0.0);
  for (std::size_t i = x.size(); i-- > 0;) energy[i] = energy[i + 1] + x[i] * x[i];
  const double total = energy[0];
  auto time_at = [&](double db) {
    const double level = total * std::pow(10.0, db / 10.0);
    for (std::size_t i = 0; i < x.size(); ++i)
      if (energy[i] <= level) return static_cast<double>(i) / rate;
    return static_cast<double>(x.size()) / rate;
  };
  return 3.0 * (time_at(-30.0) - time_at(-10.0));
}

TEST(RoomDecay, BandsRingForTheirSpecifiedTimes) {
  // One noise realisation reads each band's time with some scatter (a few tens of modes per
  // third octave in a short room), so each band gets +-25 % and the room's mean over the middle
  // bands and all four paths +-10 %. The 250 Hz band meets the low cut in small rooms, and open
  // air has no diffuse tail to measure.
  const double rate = 24000;  // plenty for bands up to 2 kHz, and half the generation time
  int rooms_checked = 0;
  for (const ReverbType& type : dsp::reverb_types()) {
    const auto character = static_cast<uint32_t>(type.character);
    const RoomShape* shape = dsp::room_shape(character);
    if (!shape || shape->open_air || type.amount <= 0) continue;
    const ReverbSpec spec{type.amount,     type.decay_s,    type.size,
                          type.predelay_ms / 1000.0, type.brightness, character};
    auto irs = reverb::irs(spec, rate, 1);
    ASSERT_FALSE(irs->responses.empty());
    const auto rt = reverb::band_rt(*shape, type.decay_s, type.brightness);
    double ratio_sum = 0;
    int ratios = 0;
    for (std::size_t band = 3; band <= 5; ++band) {
      for (const auto& response : irs->responses) {
        const double measured =
            schroeder_t60(octave_band(response, rate, reverb::kBandCentresHz[band]), rate);
        EXPECT_NEAR(measured, rt[band], 0.25 * rt[band])
            << type.name << " band " << reverb::kBandCentresHz[band] << " Hz";
        ratio_sum += measured / rt[band];
        ++ratios;
      }
    }
    EXPECT_NEAR(ratio_sum / ratios, 1.0, 0.10) << type.name;
    ++rooms_checked;
  }
  EXPECT_GT(rooms_checked, 20);
}

}  // namespace
}  // namespace melvark
