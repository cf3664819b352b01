/*
 * Builds the impulse responses of a reverb and hands them out as shared, immutable sets. A request
 * goes to the in-memory memo first, then to a file on disk, and is generated only when both miss;
 * a fresh result is written back to disk, and either kind ends up in the memo. Characters with a
 * room shape go through a geometric model that sums early reflections and a banded noise tail into
 * four paths, while the others get two independently seeded plain responses. All noise comes from
 * seeded generators drawn in a fixed order, so reordering loops or draws changes the sound of a
 * given seed. The memo is the only mutable shared state, and its mutex guards every access.
 */
#include "melvark-core/signal/reverb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/base/portable_math.h"
#include "melvark-core/platform/cachedir.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/platform/self.h"
#include "melvark-core/signal/fft.h"

namespace melvark::reverb {
namespace {

constexpr double kSpeedOfSound = 343.0;        // m/s
constexpr double kLn1000 = 6.9078;             // 60 dB of decay, as a natural log
// Caps the length of a room's responses, whatever the decay asks for.
constexpr double kMaxLengthS = 14.0;

// Air absorption per band (1/s), added to the surfaces' decay rate.
constexpr std::array<double, kBands> kAirTerms = {
    0.0004971014492753624, 0.002485507246376812, 0.007456521739130434,
    0.014913043478260867,  0.026594927536231883, 0.056421014492753614,
    0.16826884057971012,   0.5965217391304347,   1.715};

// Inter-channel correlation of the late tail per band: wide in the highs, near mono in the bass.
constexpr std::array<double, kBands> kRoomCorrelation = {0.95, 0.85, 0.6,  0.35, 0.15,
                                                         0.08, 0.05, 0.05, 0.05};
constexpr std::array<double, kBands> kPlateCorrelation = {0.6,  0.45, 0.3,  0.2, 0.1,
                                                          0.05, 0.05, 0.05, 0.05};

// Seeds of the plain generator's two channels and of the model's noise streams.
constexpr uint64_t kPlainLeftSeed = 0x200411;
constexpr uint64_t kPlainRightSeed = 0x200422;
constexpr uint64_t kEarlySeed = 0xe4a10000;
constexpr uint64_t kLateLeftSeed = 0x7a110000;
constexpr uint64_t kLateRightSeed = 0x7a111000;

// Unlike std::clamp, this is defined when lo exceeds hi: it then returns hi. The placement code
// can hit that case in very small rooms, where a bound such as ly - 0.3 drops below 0.3.
double clamp_to(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

std::size_t samples(double x) { return saturate_cast<std::size_t>(x); }

// Metres, with x along the room's length, y across its width and z up from the floor at 0.
struct Vec3 {
  double x, y, z;
};

using Key = std::array<uint64_t, 7>;

// Entries sit in insertion order with the oldest at the front, and a hit does not move its entry.
struct MemoEntry {
  Key key;
  std::shared_ptr<const Irs> irs;
};

// A function-local static is constructed on first use, and the language makes that construction
// thread-safe.
std::mutex& memo_mutex() {
  static std::mutex m;
  return m;
}

std::deque<MemoEntry>& memo() {
  static std::deque<MemoEntry> entries;
  return entries;
}

std::vector<float> to_float(const std::vector<double>& x) {
  return std::vector<float>(x.begin(), x.end());
}

// The two channels differ only by the constant mixed into the seed. Nothing here forces them to
// one length, which is why reading from the cache demands equal lengths only for sets of four.
Irs plain_irs(const ReverbSpec& spec, double fs, uint64_t seed) {
  Irs out;
  out.responses.push_back(to_float(spec.ir(fs, seed ^ kPlainLeftSeed)));
  out.responses.push_back(to_float(spec.ir(fs, seed ^ kPlainRightSeed)));
  return out;
}

// Second-order high-pass (RBJ cookbook, Q = 1/sqrt 2), in place, starting from rest.
void high_pass(std::vector<double>& x, double cutoff_hz, double fs) {
  const double w0 = 2.0 * kPi * cutoff_hz / fs;
  const double cosw = pmath::cos(w0);
  const double alpha = pmath::sin(w0) / (2.0 * (1.0 / std::sqrt(2.0)));
  const double a0 = 1.0 + alpha;
  // b0 + b1 + b2 is zero, so a constant input is cancelled completely once the start-up transient
  // has died away.
  const double b0 = (1.0 + cosw) / 2.0 / a0;
  const double b1 = -(1.0 + cosw) / a0;
  const double b2 = b0;
  const double a1 = -2.0 * cosw / a0;
  const double a2 = (1.0 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& s : x) {
    // The input is copied first because s is overwritten with the output, while the next two
    // samples still need the unfiltered value.
    const double in = s;
    const double y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    s = y;
  }
}

// Works from decay times to geometry, then early reflections, relative levels, the noise tail and
// a finishing pass. Returns four responses of one length, indexed source * 2 + microphone. A plate
// skips the reflections and keeps only the tail.
Irs room_irs(const ReverbSpec& spec, const RoomShape& shape, double fs, uint64_t seed) {
  const double size = spec.size;
  const double predelay = spec.predelay;
  const double brightness = spec.brightness;

  // Band times.
  const std::array<double, kBands> rt = band_rt(shape, spec.decay, brightness);
  // The mean of the 500 Hz and 1 kHz bands stands for the whole room in the absorption and level
  // formulas.
  const double rt_mid = (rt[3] + rt[4]) / 2.0;

  // Geometry: a shoebox of the shape's proportions and a volume from the size.
  const double volume =
      30.0 * pmath::pow(900.0, clamp_to(size, 0.0, 1.0)) * shape.volume_factor;
  // Scales the proportions so that lx * ly * lz equals the volume. A size of 0.5 with a volume
  // factor of 1 gives 30 * sqrt(900) = 900 cubic metres; a size of 0 gives 30 and a size of 1
  // gives 27000.
  const double k = pmath::cbrt(volume / (shape.length * shape.width * shape.height));
  const double lx = shape.length * k, ly = shape.width * k, lz = shape.height * k;
  const double surface = 2.0 * (ly * lz + lx * lz + lx * ly);
  const double alpha = clamp_to(0.161 * volume / (rt_mid * surface), 0.03, 0.8);  // Sabine
  // The floor absorbs more than the average, and the walls and ceiling take what remains, so the
  // area-weighted mean stays at alpha as long as no clamp applies.
  const double alpha_floor = shape.open_air ? 0.97 : std::min(2.5 * alpha, 0.8);
  const double alpha_walls =
      clamp_to((alpha * surface - alpha_floor * lx * ly) / (surface - lx * ly), 0.02, 0.8);
  // Absorption is a share of energy, so the amplitude factor per bounce is the root of what is
  // left. The upper limits on both absorptions keep the roots real.
  const double beta_walls = std::sqrt(1.0 - alpha_walls);
  const double beta_floor = std::sqrt(1.0 - alpha_floor);
  const double critical_distance = 0.057 * std::sqrt(volume / rt_mid);
  const double distance =
      std::min(0.55 * lx, std::max(1.0, shape.distance_factor * critical_distance));
  // Outside the clamp this is the root of the volume, in milliseconds: 900 cubic metres give 30
  // ms, and early_s then becomes 120 ms.
  const double mixing_s =
      shape.plate ? 0.002 : clamp_to(0.001 * std::sqrt(volume), 0.004, 0.2);
  const double early_s = std::max(4.0 * mixing_s, 0.06);

  const double source_x = 0.22 * lx;
  const double source_z = std::min(lz - 0.3, 1.0);
  // Sources stand 2 m apart and microphones 0.3 m apart about the room's centre line, unless a
  // narrow room makes the clamps pull them in.
  const std::array<Vec3, 2> sources = {
      Vec3{source_x, clamp_to(ly / 2 - 1, 0.3, ly - 0.3), source_z},
      Vec3{source_x, clamp_to(ly / 2 + 1, 0.3, ly - 0.3), source_z}};
  const double mic_x = std::min(0.22 * lx + distance, lx - 0.3);
  const double mic_z = std::min(lz - 0.2, 1.5);
  const std::array<Vec3, 2> mics = {Vec3{mic_x, clamp_to(ly / 2 - 0.15, 0.2, ly - 0.2), mic_z},
                                    Vec3{mic_x, clamp_to(ly / 2 + 0.15, 0.2, ly - 0.2), mic_z}};
  // Cardioid axes in the horizontal plane: back toward the sources, 60 degrees outward.
  const std::array<std::array<double, 2>, 2> axes = {
      std::array<double, 2>{-0.5000000000000001, -0.8660254037844386},
      std::array<double, 2>{-0.5000000000000001, 0.8660254037844386}};

  // Early reflections, one pass per source and microphone (left-left, left-right, ...).
  std::array<std::vector<double>, 4> early;
  double early_energy = 0.0;
  // Stays infinite when no reflection is accepted, as for a plate; the onset formula then falls
  // back to the mixing time through std::min.
  double first_reflection_s = std::numeric_limits<double>::infinity();
  const double clamped_brightness = clamp_to(brightness, 0.0, 1.0);
  std::vector<double> weights;
  for (unsigned s = 0; s < 2; ++s) {
    for (unsigned r = 0; r < 2; ++r) {
      std::vector<double>& buf = early[s * 2 + r];
      if (shape.plate) {
        // One silent sample is enough for the finishing pass to add without a special case.
        buf.assign(1, 0.0);
        continue;
      }
      buf.assign(samples((early_s + predelay + 0.03) * fs) + 2, 0.0);
      // The passes are numbered 0, 1, 256 and 257. These fit in the zero low bits of kEarlySeed,
      // so each pass gets its own noise seed.
      const uint64_t pass = s * 256 + r;
      Rng rng(seed ^ kEarlySeed ^ pass);
      double pass_energy = 0.0;
      const Vec3& src = sources[s];
      const Vec3& mic = mics[r];
      // Signed, because the pulse index j below can start before the buffer.
      const int64_t len = static_cast<int64_t>(buf.size());
      for (int nx = -2; nx <= 2; ++nx)
        for (int ny = -2; ny <= 2; ++ny)
          for (int nz = -1; nz <= 1; ++nz)
            for (int qx = 0; qx <= 1; ++qx)
              for (int qy = 0; qy <= 1; ++qy)
                for (int qz = 0; qz <= 1; ++qz) {
                  // Each q picks the source or its mirror, and each n shifts it by whole double
                  // room lengths. With lx = 10 and src.x = 2.2, nx = 1 and qx = 1 give 17.8, the
                  // mirror in the far wall, and the x terms of the order add up to 1 + 0 = 1
                  // bounce.
                  const Vec3 image = {(1 - 2 * qx) * src.x + 2 * nx * lx,
                                      (1 - 2 * qy) * src.y + 2 * ny * ly,
                                      (1 - 2 * qz) * src.z + 2 * nz * lz};
                  // Floor bounces are counted apart because the floor has its own reflection
                  // factor. The ceiling accounts for abs(nz) bounces and uses the walls' factor.
                  const int floor_hits = std::abs(nz - qz);
                  const int order = std::abs(nx) + std::abs(nx - qx) + std::abs(ny) +
                                    std::abs(ny - qy) + std::abs(nz) + floor_hits;
                  const Vec3 v = {image.x - mic.x, image.y - mic.y, image.z - mic.z};
                  const double d = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
                  // Delays count from a direct sound that travelled the nominal distance, and are
                  // held to at least 0.4 ms.
                  const double delay_s = std::max((d - distance) / kSpeedOfSound, 0.0004);
                  // Order 0 is the direct sound, which is left out of the response; orders above 3
                  // are left to the noise tail. Skipped images draw no noise, so changing this
                  // test also changes the bursts of the images after it.
                  if (order < 1 || order > 3 || delay_s > early_s) continue;
                  // Every image with a non-zero nz involves a ceiling bounce, and open air has no
                  // ceiling. The plain floor reflection has nz = 0 and stays.
                  if (shape.open_air && nz != 0) continue;
                  // The first factor is the cardioid gain, from 1 on axis to 0 behind; sound from
                  // straight back along x is 60 degrees off axis and gets 0.75. The rest is
                  // spreading loss relative to the nominal distance and the loss at each bounce.
                  const double amp = (0.5 + 0.5 * (axes[r][0] * v.x + axes[r][1] * v.y) / d) *
                                     pmath::pow(beta_floor, floor_hits) * (distance / d) *
                                     pmath::pow(beta_walls, order - floor_hits);

                  // Specular part: a Gaussian pulse, wider for later orders and darker rooms.
                  const double sigma =
                      (order * 3e-5 + 2e-5) * (1.5 - clamped_brightness) * fs;
                  // Four sigmas on each side hold practically the whole pulse. Order 1 at
                  // brightness 0.5 and 48 kHz gives sigma = 2.4 samples and half = 10.
                  const int64_t half = saturate_cast<int64_t>(std::ceil(4.0 * sigma));
                  const double centre = (delay_s + predelay) * fs;
                  const int64_t at = saturate_cast<int64_t>(std::round(centre));
                  weights.clear();
                  double weight_sum = 0.0;
                  for (int64_t j = at - half - 1; j <= at + half + 1; ++j) {
                    // Measured from the unrounded centre, so a delay between two samples shapes
                    // the weights instead of being rounded away. Dividing by their sum gives each
                    // pulse the same total wherever its centre falls.
                    const double dj = static_cast<double>(j) - centre;
                    const double g = pmath::exp(-(dj * dj) / (2.0 * sigma * sigma));
                    weights.push_back(g);
                    weight_sum += g;
                  }
                  weight_sum = std::max(weight_sum, 1e-12);
                  // The roots of 1 - scattering and of scattering split the amplitude so that the
                  // squares add up to 1: a scattering of 0.36 gives 0.8 here and 0.6 in the
                  // burst's gain.
                  const double specular = std::sqrt(1.0 - shape.scattering) * amp;
                  for (std::size_t w = 0; w < weights.size(); ++w) {
                    const int64_t j = at - half - 1 + static_cast<int64_t>(w);
                    if (j >= 0 && j < len) buf[j] += specular * weights[w] / weight_sum;
                  }

                  // Scattered part: a short low-passed noise burst after the specular pulse.
                  if (shape.scattering > 0.0) {
                    // The burst's decay constant in samples, longer for later orders and larger
                    // rooms. The burst stops after five of them, where the envelope is below 1
                    // percent.
                    const double tau =
                        (0.002 * order + 0.0015) * (0.6 + size) * fs;
                    const std::size_t burst = samples(5.0 * tau);
                    // Coefficient of a one-pole low-pass whose cutoff rises with brightness: 2.5
                    // kHz at 0, 5 kHz at 0.5.
                    const double p = pmath::exp(-2.0 * kPi * 5000.0 * (brightness + 0.5) / fs);
                    double burst_energy = 0.0;
                    for (std::size_t i = 0; i < burst; ++i)
                      burst_energy += pmath::exp(-2.0 * static_cast<double>(i) / tau);
                    burst_energy = std::max(burst_energy, 1e-12);
                    // Divides out the summed energy of the envelope and the 1 - p weight that the
                    // filter below puts on its input.
                    const double gain = std::sqrt(
                        shape.scattering / (burst_energy * ((1.0 - p) * (1.0 - p))));
                    double y = 0.0;
                    for (std::size_t i = 0; i < burst; ++i) {
                      // Drawn before the bounds test, so a burst cropped by the buffer's end still
                      // advances the generator by its full length.
                      y = p * y + (1.0 - p) * rng.normal();
                      const double t = pmath::exp(-static_cast<double>(i) / tau) * y;
                      const int64_t j = at + static_cast<int64_t>(i);
                      if (j >= 0 && j < len) buf[j] += t * amp * gain;
                    }
                  }
                  pass_energy += amp * amp;
                  first_reflection_s = std::min(first_reflection_s, delay_s);
                }
      early_energy += pass_energy;
    }
  }
  // The mean over the four source and microphone passes.
  early_energy *= 0.25;

  // Levels: the late tail at its diffuse-field level, the early part matched to the tail's
  // energy over the mixing time.
  const double distance_ratio = distance / critical_distance;
  // 13.8 is about twice kLn1000, and unit-variance noise decaying over rt_mid sums to rt_mid * fs
  // / 13.8. The tail's energy therefore comes to about a third of distance_ratio squared.
  const double late_level =
      std::sqrt(distance_ratio * distance_ratio * 13.8 / 3.0 / (rt_mid * fs));
  const double late_level_sq = late_level * late_level;
  if (!shape.plate && early_energy > 0.0) {
    const std::size_t m = samples(mixing_s * fs);
    const double u = mixing_s * fs;
    double c = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double di = static_cast<double>(i);
      // The tail fades in linearly over the mixing time, so its energy there is weighted by (di /
      // u) squared. The complement summed here is the energy that the fade-in removes, and the
      // early part is scaled to supply it.
      c += (1.0 - (di / u) * (di / u)) * late_level_sq *
           pmath::exp(-2.0 * kLn1000 * di / (rt_mid * fs));
    }
    const double scale = std::sqrt(
        c / (shape.distance_factor * shape.distance_factor) / early_energy);
    for (auto& buf : early)
      for (double& x : buf) x *= scale;
  }

  // Lengths.
  const double late_onset_s =
      shape.plate ? predelay : predelay + 0.5 * std::min(first_reflection_s, mixing_s);
  // The tail starts halfway to the first reflection or to the mixing time, whichever is sooner, so
  // that its fade-in overlaps the early part.
  const std::size_t onset = samples(late_onset_s * fs);
  double longest = 0.0;
  for (double t : rt) longest = std::max(longest, t);
  // 1.15 decay times take the slowest band down by 69 dB. The extra sample keeps the length from
  // being zero.
  const std::size_t length =
      samples(std::min(1.15 * longest + mixing_s + late_onset_s, kMaxLengthS) * fs) + 1;

  // Late tail: per source, nine bands of noise with their own decays, partly correlated between
  // the two microphones.
  std::array<std::vector<double>, 4> paths;
  for (auto& p : paths) p.assign(length, 0.0);
  const auto& correlation = shape.plate ? kPlateCorrelation : kRoomCorrelation;
  for (unsigned s = 0; s < 2; ++s) {
    // One generator serves all nine bands of a source in turn, so the band order is part of the
    // result.
    Rng rng(seed ^ (s == 0 ? kLateLeftSeed : kLateRightSeed));
    std::vector<double>& left = paths[s * 2];
    std::vector<double>& right = paths[s * 2 + 1];
    for (std::size_t b = 0; b < kBands; ++b) {
      // A plate disperses: its low bands arrive later.
      const std::size_t dispersion =
          shape.plate
              ? samples(std::sqrt(1000.0 / kBandCentresHz[b]) * (size + 0.5) * 0.004 * fs)
              : 0;
      // Dispersion goes with the inverse root of frequency: at size 0.5 a plate delays 63 Hz by
      // about 16 ms, 1 kHz by 4 ms and 16 kHz by 1 ms. The comparison keeps the unsigned
      // subtraction from wrapping when the start lies past the end, and limiting n to the result
      // keeps start + i inside the buffer.
      const std::size_t room_left =
          length > dispersion + onset ? length - dispersion - onset : 0;
      const std::size_t n =
          std::min(room_left, samples((1.15 * rt[b] + mixing_s) * fs));
      if (n == 0) continue;
      const std::vector<double> z1 = band_noise(rng, n, fs, b);
      const std::vector<double> z2 = band_noise(rng, n, fs, b);
      const double rho = correlation[b];
      // The squares of rho and rho_rest add up to 1, so the right channel is as loud as the left
      // whatever the correlation; 0.6 pairs with 0.8.
      const double rho_rest = std::sqrt(1.0 - rho * rho);
      const std::size_t start = onset + dispersion;
      for (std::size_t i = 0; i < n; ++i) {
        const double di = static_cast<double>(i);
        // Falls by 60 dB over rt[b] seconds, times the linear fade-in over the mixing time.
        const double e = pmath::exp(-kLn1000 * di / (rt[b] * fs)) *
                         std::min(di / (mixing_s * fs), 1.0) * late_level;
        left[start + i] += e * z1[i];
        right[start + i] += e * (rho * z1[i] + rho_rest * z2[i]);
      }
    }
  }

  // Finishing: fade the end, add the early part, cut the rumble, normalise.
  const double cutoff_hz = std::min(shape.low_cut_hz / fs, 0.45) * fs;
  for (std::size_t p = 0; p < 4; ++p) {
    std::vector<double>& x = paths[p];
    // Fades the last twentieth of the tail with a raised cosine that reaches exactly 0 on the last
    // sample. This comes before the early part is added, so a short response does not lose its
    // reflections to the fade.
    if (length >= 20) {
      const std::size_t fade = length / 20;
      for (std::size_t j = 0; j < fade; ++j)
        x[length - 1 - j] *=
            0.5 - 0.5 * pmath::cos(kPi * static_cast<double>(j) / static_cast<double>(fade));
    }
    // The early buffer can be longer than the tail; what lies beyond the end is dropped so that
    // all four paths keep one length.
    const std::size_t shared = std::min(x.size(), early[p].size());
    for (std::size_t i = 0; i < shared; ++i) x[i] += early[p][i];
    high_pass(x, cutoff_hz, fs);
  }
  // A source fed equally to both inputs gives unit mean energy over the two outputs.
  double power_left = 0.0, power_right = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const double l = paths[0][i] + paths[2][i];
    const double r = paths[1][i] + paths[3][i];
    power_left += l * l;
    power_right += r * r;
  }
  // One factor for all four paths preserves their balance. It is computed after the high-pass so
  // that removed rumble does not count, and the floor avoids dividing by zero on silence.
  const double norm = 1.0 / std::max(std::sqrt((power_left + power_right) / 2.0), 1e-12);
  Irs out;
  out.responses.reserve(4);
  for (auto& x : paths) {
    std::vector<float> f(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) f[i] = static_cast<float>(x[i] * norm);
    out.responses.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::array<double, kBands> band_rt(const RoomShape& shape, double decay_s, double brightness) {
  const double t = decay_s <= 0.05 ? 0.05 : decay_s;
  // Brightness 0.5 gives 1 and leaves the treble ratio as it is; brightness 1 gives 0, which turns
  // every treble power into 1.
  const double w = 2.0 * (1.0 - clamp_to(brightness, 0.0, 1.0));
  const double b = shape.bass_ratio, h = shape.treble_ratio;
  const std::array<double, kBands> surface = {
      pmath::pow(b, 1.2),        b,
      pmath::pow(b, 0.5),        1.0,
      1.0,                     pmath::pow(h, w / 2.0),
      pmath::pow(h, w),          pmath::pow(h, 1.6 * w),
      pmath::pow(h, 2.2 * w)};
  std::array<double, kBands> rt{};
  for (std::size_t i = 0; i < kBands; ++i) {
    const double air = shape.plate ? 0.0 : kAirTerms[i];
    // Decay rates add, not times. With t = 2 and a surface factor of 1, the 16 kHz band gets 1 /
    // (0.5 + 1.715), about 0.45 s.
    rt[i] = 1.0 / (1.0 / (t * surface[i]) + air);
  }
  return rt;
}

// Fills a half spectrum with Gaussian values weighted for the band, transforms it back and keeps
// the first n samples. The number of draws depends on n, the rate and the band, so callers sharing
// a generator must keep their call order. An n of 0 still draws, but returns nothing.
std::vector<double> band_noise(Rng& rng, std::size_t n, double sample_rate, std::size_t band) {
  // Rounded up to a power of two for the transform: 5000 samples use 8192. The minimum of 1024
  // keeps some frequency resolution for short requests.
  const std::size_t size = std::max<std::size_t>(std::bit_ceil(std::max<std::size_t>(n, 1)), 1024);
  const double scale = std::sqrt(0.5 * static_cast<double>(size)) / static_cast<double>(size);
  const double b = static_cast<double>(band);
  AlignedVec<std::complex<double>> spectrum(size / 2 + 1);
  for (std::size_t k = 1; k < size / 2; ++k) {
    // Octaves above 63 Hz, clamped so that the lowest band takes everything beneath it and the
    // highest everything above. At 1500 Hz this is about 4.57, which gives band 4 a weight of 0.43
    // and band 5 a weight of 0.57.
    const double x = clamp_to(
        pmath::log2(static_cast<double>(k) * sample_rate / static_cast<double>(size) / 63.0), 0.0,
        8.0);
    // Neighbouring bands overlap as triangles in log frequency whose weights sum to 1.
    const double w = std::max(0.0, 1.0 - std::fabs(x - b));
    if (w > 0.0) {
      // The root makes the weights apply to power, so it is the bands' powers that add up evenly.
      const double amp = std::sqrt(w) * scale;
      const double re = amp * rng.normal();
      const double im = amp * rng.normal();
      spectrum[k] = {re, im};
    }
  }
  AlignedVec<double> time(size);
  RealFft<double> fft(size);
  fft.inverse(spectrum.data(), time.data());
  return std::vector<double>(time.begin(), time.begin() + static_cast<std::ptrdiff_t>(n));
}

// Four responses of 48001 samples take 40 bytes of header and 768016 of samples.
std::vector<std::byte> cache_bytes(const Irs& irs) {
  static_assert(std::endian::native == std::endian::little, "cache files are little-endian");
  std::vector<std::byte> out;
  auto put = [&](const void* data, std::size_t bytes) {
    const auto* p = static_cast<const std::byte*>(data);
    out.insert(out.end(), p, p + bytes);
  };
  const uint64_t count = irs.responses.size();
  put(&count, sizeof count);
  for (const auto& r : irs.responses) {
    const uint64_t length = r.size();
    put(&length, sizeof length);
  }
  for (const auto& r : irs.responses) put(r.data(), r.size() * sizeof(float));
  return out;
}

std::optional<Irs> from_cache_bytes(std::span<const std::byte> data) {
  const std::size_t bytes = data.size();
  if (bytes < sizeof(uint64_t)) return std::nullopt;
  uint64_t count = 0;
  std::memcpy(&count, data.data(), sizeof count);
  // Checked before head is computed, which limits the header to 24 or 40 bytes and rules out
  // overflow from a huge count.
  if (count != 2 && count != 4) return std::nullopt;
  const std::size_t head = (1 + count) * sizeof(uint64_t);
  if (bytes < head) return std::nullopt;
  Irs irs;
  std::size_t at = head;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    std::memcpy(&length, data.data() + (1 + i) * sizeof(uint64_t), sizeof length);
    // at never exceeds bytes, so the subtraction cannot wrap, and dividing instead of multiplying
    // length avoids overflow. The test also comes before the allocation, so a damaged length
    // cannot ask for more memory than the data holds.
    if (length > (bytes - at) / sizeof(float)) return std::nullopt;
    std::vector<float> response(length);
    std::memcpy(response.data(), data.data() + at, length * sizeof(float));
    for (float x : response) {
      if (!std::isfinite(x)) return std::nullopt;
    }
    at += length * sizeof(float);
    irs.responses.push_back(std::move(response));
  }
  if (at != bytes) return std::nullopt;
  if (count == 4) {
    for (const auto& r : irs.responses) {
      if (r.size() != irs.responses[0].size()) return std::nullopt;
    }
  }
  return irs;
}

namespace {

// Everything a room follows from but its amount.
Key key_of(const ReverbSpec& spec, double sample_rate, uint64_t seed) {
  return {std::bit_cast<uint64_t>(spec.decay),
          std::bit_cast<uint64_t>(spec.size),
          std::bit_cast<uint64_t>(spec.predelay),
          std::bit_cast<uint64_t>(spec.brightness),
          static_cast<uint64_t>(spec.character),
          std::bit_cast<uint64_t>(sample_rate),
          seed};
}

// ---- the disk cache ---------------------------------------------------------------------------
// A room's responses take a large part of building a sound, and the same few rooms come back at
// every start: they are kept beside the modal responses. A file is named by the room's key and
// the program file's size and time, so a program whose room model changed never reads another's.
// Larger files are not read: a room's four responses of some seconds take a few megabytes.
constexpr std::uintmax_t kMostCacheBytes = std::uintmax_t{1} << 30;

// Feeds the word in byte by byte, lowest first, and returns the running hash so that calls can be
// chained.
uint64_t fnv1a(uint64_t hash, uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (word >> (8 * i)) & 0xFF;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<std::filesystem::path> key_file(const Key& key) {
  if (platform::env("MELVARK_NO_CACHE")) return std::nullopt;
  const std::optional<std::filesystem::path> exe = platform::own_file();
  if (!exe) return std::nullopt;
  // The error-code overloads turn a failed file query into "no cache" instead of an exception.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(*exe, ec);
  if (ec) return std::nullopt;
  const auto written = std::filesystem::last_write_time(*exe, ec);
  if (ec) return std::nullopt;
  const std::optional<std::filesystem::path> folder = cachedir::private_folder("melvark_ir_cache");
  if (!folder) return std::nullopt;
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (uint64_t word : key) hash = fnv1a(hash, word);
  hash = fnv1a(hash, size);
  hash = fnv1a(hash, static_cast<uint64_t>(written.time_since_epoch().count()));
  return *folder / fmt::format("room-{:016x}.bin", hash);
}

std::optional<Irs> read_kept(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
  // The size is tested before the buffer is allocated. Any failure here only means that the room
  // is generated again.
  if (ec || bytes > kMostCacheBytes) return std::nullopt;
  std::vector<std::byte> data(bytes);
  if (!cachedir::read_exact(file, data)) return std::nullopt;
  return from_cache_bytes(data);
}

}  // namespace

std::optional<std::filesystem::path> kept_file(const ReverbSpec& spec, double sample_rate,
                                               uint64_t seed) {
  return key_file(key_of(spec, sample_rate, seed));
}

// Looks in the memo, then on disk, then generates, and returns the copy the memo holds. The key is
// fixed once at the top, so the memo and the file name agree on which room this is.
std::shared_ptr<const Irs> irs(const ReverbSpec& spec, double sample_rate, uint64_t seed) {
  const Key key = key_of(spec, sample_rate, seed);
  {
    std::lock_guard lock(memo_mutex());
    for (const MemoEntry& e : memo())
      if (e.key == key) return e.irs;
  }
  // Generated unlocked: a lookup never waits for a generation. When two threads generate the
  // same room at once, the first to finish inserts it and the other takes that one, so a room
  // holds one memo place and every caller shares one copy.
  std::optional<std::filesystem::path> file = key_file(key);
  std::optional<Irs> kept = file ? read_kept(*file) : std::nullopt;
  if (!kept) {
    const RoomShape* shape = dsp::room_shape(spec.character);
    // A character without a room shape yields null and takes the plain generator.
    kept = shape ? room_irs(spec, *shape, sample_rate, seed) : plain_irs(spec, sample_rate, seed);
    if (file) cachedir::write_replace(*file, cache_bytes(*kept));  // best effort
  }
  auto made = std::make_shared<const Irs>(std::move(*kept));
  std::lock_guard lock(memo_mutex());
  // Looked up again because the lock was released in between and another thread may have inserted
  // the same room.
  for (const MemoEntry& e : memo())
    if (e.key == key) return e.irs;
  // Eviction drops only the memo's reference; callers that still hold the responses keep them
  // alive.
  if (memo().size() >= kMemoEntries) memo().pop_front();
  memo().push_back({key, made});
  return made;
}

}  // namespace melvark::reverb
