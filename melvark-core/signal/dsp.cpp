/*
 * Builds impulse responses from decaying sinusoids or seeded noise, and convolves signals with
 * them by FFT. The body functions draw their partials in body_modes, render them in modal_ir and
 * scale the result to unit energy, while modal_ir_cached puts a disk cache in front of the same
 * renderer. ReverbSpec takes its settings from the parameters and makes a room response out of
 * early taps and a noise tail. Random values come from an Rng seeded by the caller, drawn in a
 * fixed order, and partials are summed in a fixed order, so the thread count does not change a
 * result.
 */
#include "melvark-core/signal/dsp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "melvark-core/cast.h"
#include "melvark-core/signal/fft.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/base/params.h"
#include "melvark-core/platform/cachedir.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/rng.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace {

// Columns: name, description; length, width, height, bass ratio, treble ratio, scattering,
// distance factor, low cut (Hz), volume factor, plate, open air; amount, decay (s), size,
// predelay (ms), brightness.
constexpr std::array<RoomShape, dsp::kRoomCount> kRooms = {{
    {"Ambience", "a touch of air, no audible tail",
     1.4, 1.1, 1, 0.9, 0.7, 0.5, 0.9, 120, 1, false, false,
     0.15, 0.4, 0.35, 0, 0.6},
    {"Practice Room", "a small bare room, close walls",
     1.3, 1, 0.8, 0.95, 0.75, 0.25, 1, 110, 1, false, false,
     0.16, 0.35, 0.05, 0, 0.5},
    {"Small Room", "close, short and natural",
     1.5, 1.1, 0.8, 0.95, 0.7, 0.4, 1, 100, 1, false, false,
     0.2, 0.5, 0.15, 2, 0.5},
    {"Living Room", "a home piano: short and warm",
     1.6, 1.2, 0.75, 1, 0.55, 0.5, 1, 90, 1, false, false,
     0.2, 0.7, 0.2, 3, 0.35},
    {"Wood Room", "a lively panelled room",
     1.5, 1.1, 0.9, 1, 0.85, 0.6, 1.1, 90, 1, false, false,
     0.22, 0.8, 0.25, 4, 0.6},
    {"Studio", "a treated recording room",
     1.5, 1.2, 0.8, 0.85, 0.7, 0.6, 0.8, 100, 1, false, false,
     0.22, 0.9, 0.3, 6, 0.55},
    {"Live Room", "a studio's big live room",
     1.6, 1.2, 0.9, 0.95, 0.8, 0.55, 1, 90, 1, false, false,
     0.24, 1.1, 0.4, 8, 0.6},
    {"Salon", "a drawing room with a grand in it",
     1.7, 1.1, 0.8, 1.05, 0.65, 0.5, 1.1, 85, 1, false, false,
     0.25, 1.1, 0.4, 8, 0.5},
    {"Jazz Club", "low ceiling, close and dark",
     1.6, 1.3, 0.45, 0.95, 0.55, 0.6, 0.9, 100, 1, false, false,
     0.2, 0.8, 0.4, 5, 0.35},
    {"Chamber", "a small hall: clear and present",
     1.8, 1.1, 0.9, 1.05, 0.75, 0.5, 1.1, 85, 1, false, false,
     0.25, 1.3, 0.45, 10, 0.55},
    {"Scoring Stage", "wide, controlled, detailed",
     1.5, 1.3, 0.7, 1, 0.75, 0.6, 1, 85, 1, false, false,
     0.26, 1.5, 0.7, 14, 0.55},
    {"Chamber Hall", "a mid-size hall for solo piano",
     2, 1.1, 0.9, 1.1, 0.75, 0.5, 1.2, 80, 1, false, false,
     0.28, 1.8, 0.65, 16, 0.5},
    {"Opera House", "large but dry, voices first",
     1.7, 1.4, 1.1, 1, 0.65, 0.6, 1.3, 85, 1, false, false,
     0.26, 1.4, 0.9, 20, 0.45},
    {"Shoebox Hall", "narrow and tall: reflections from the sides",
     2.4, 1, 0.9, 1.15, 0.78, 0.45, 1.4, 75, 1, false, false,
     0.3, 2, 0.8, 18, 0.5},
    {"Concert Hall", "the classic concert sound",
     2, 1.2, 0.85, 1.15, 0.75, 0.5, 1.4, 75, 1, false, false,
     0.3, 2.3, 0.85, 22, 0.45},
    {"Modern Hall", "wide and clear, less bass",
     1.4, 1.3, 0.7, 1.05, 0.8, 0.6, 1.1, 85, 1, false, false,
     0.28, 1.9, 0.9, 20, 0.6},
    {"Bright Hall", "a hall that keeps its highs",
     2, 1.2, 0.9, 1.1, 0.9, 0.45, 1.3, 80, 1, false, false,
     0.3, 2.2, 0.85, 22, 0.8},
    {"Dark Hall", "a large, warm, soft hall",
     2, 1.3, 0.85, 1.25, 0.6, 0.6, 1.5, 70, 1, false, false,
     0.3, 2.5, 0.85, 25, 0.15},
    {"Large Hall", "a big, spacious hall",
     2.1, 1.3, 0.9, 1.2, 0.72, 0.5, 1.6, 70, 1, false, false,
     0.32, 3, 1, 30, 0.4},
    {"Chapel", "a small stone chapel",
     2.2, 0.9, 1.1, 1.15, 0.85, 0.3, 1.5, 80, 1, false, false,
     0.3, 2.2, 0.55, 20, 0.5},
    {"Church", "stone, long and bright-ish",
     2.5, 1, 1.1, 1.2, 0.85, 0.3, 1.8, 75, 1, false, false,
     0.3, 2.8, 0.8, 30, 0.45},
    {"Cathedral", "huge and very long",
     3, 1.1, 1.3, 1.3, 0.8, 0.3, 2.2, 70, 1, false, false,
     0.35, 4, 1, 45, 0.3},
    {"Plate", "dense, bright studio plate",
     1, 1, 1, 1.25, 0.8, 0, 1, 110, 1, true, false,
     0.25, 1.6, 0, 20, 0.8},
    {"Dark Plate", "a damped plate: smooth and soft",
     1, 1, 1, 1.15, 0.6, 0, 1, 110, 1, true, false,
     0.25, 1.3, 0, 15, 0.3},
    {"School Gym", "a big hard box: long, bright, fluttering",
     1.5, 1, 0.4, 0.95, 0.85, 0.15, 1.3, 85, 1, false, false,
     0.28, 2.6, 0.75, 15, 0.6},
    {"Banquet Hall", "wide and low, carpet and drapes: big but dry",
     1.6, 1, 0.2, 1, 0.55, 0.6, 1.2, 90, 1, false, false,
     0.24, 1.2, 0.75, 12, 0.35},
    {"Stadium", "open air: echoes off the far stands, little tail",
     1.3, 1, 0.25, 1, 0.6, 0.3, 0.6, 100, 40, false, true,
     0.3, 2.2, 1, 60, 0.4},
    {"Cavern", "vaster than a cathedral: very long, dark, smeared",
     2.2, 1.4, 0.8, 1.3, 0.6, 0.8, 2.2, 65, 8, false, false,
     0.35, 7, 1, 50, 0.3},
}};

// The order in which the types are shown, which is not the character order.
constexpr std::array<std::string_view, dsp::kRoomCount> kDisplayOrder = {
    "Ambience",     "Practice Room", "Small Room",   "Living Room",   "Wood Room",
    "Studio",       "Live Room",     "Salon",        "Jazz Club",     "Banquet Hall",
    "Chamber",      "Scoring Stage", "Chamber Hall", "Opera House",   "Shoebox Hall",
    "Concert Hall", "Modern Hall",   "Bright Hall",  "Dark Hall",     "Large Hall",
    "School Gym",   "Chapel",        "Church",       "Cathedral",     "Cavern",
    "Stadium",      "Plate",         "Dark Plate"};

std::size_t display_position(std::string_view name) {
  auto it = std::find(kDisplayOrder.begin(), kDisplayOrder.end(), name);
  return static_cast<std::size_t>(it - kDisplayOrder.begin());  // missing names sort last
}

// A room's character number is its place in kRooms plus one, taken before sorting, so the display
// order can change without renumbering. Banquet Hall is character 26 but the tenth room shown.
// "Off" stays first because only the rooms are sorted.
std::vector<ReverbType> make_reverb_types() {
  std::vector<ReverbType> rows;
  rows.reserve(dsp::kRoomCount + 1);
  // "Off" carries amount 0 and the parameters' defaults for the other five settings.
  rows.push_back({"Off", "no reverb", 0.0, 1.6, 0.5, 12.0, 0.5, 15.0});
  std::vector<ReverbType> rooms;
  for (std::size_t i = 0; i < kRooms.size(); ++i) {
    const RoomShape& r = kRooms[i];
    rooms.push_back({r.name, r.description, r.amount, r.decay_s, r.size, r.predelay_ms,
                     r.brightness, static_cast<double>(i + 1)});
  }
  // Names missing from kDisplayOrder all get the same position; the stable sort leaves those in
  // table order.
  std::stable_sort(rooms.begin(), rooms.end(), [](const ReverbType& a, const ReverbType& b) {
    return display_position(a.name) < display_position(b.name);
  });
  rows.insert(rows.end(), rooms.begin(), rooms.end());
  return rows;
}


// ---------------------------------------------------------------------------------------------
// Modal responses

// Partials per task. Fixed, so the partition (and with it every sum) is the same on any machine.
constexpr std::size_t kChunkPartials = 32;
// Chunks rendered before their buffers are summed into the output, which bounds the memory to
// this many responses; the sums run in chunk order either way.
constexpr std::size_t kChunksPerWave = 16;
// How often a partial checks whether it has died away.
constexpr std::size_t kStopCheckSamples = 512;

// A decaying sinusoid run as a complex number that is turned and shrunk once per sample, so no
// sine or exponential is needed inside the sample loop.
struct Oscillator {
  double c, s;    // one sample's rotation and decay
  double re, im;  // the phasor; im is the output
  // Length below which the partial is dropped: 1e-5 of its amplitude, or 100 dB down.
  double threshold;
};

// The phasor starts with length amp at angle phase, so sample 0 is amp * sin(phase). Each step
// turns it by w and shrinks it by rho, which leaves amp * exp(-decay * t) after t seconds.
Oscillator make_oscillator(const Partial& p, double sample_rate) {
  const double w = 2.0 * std::numbers::pi * p.freq / sample_rate;
  const double rho = pmath::exp(-p.decay / sample_rate);
  return {rho * pmath::cos(w), rho * pmath::sin(w), p.amp * pmath::cos(p.phase),
          p.amp * pmath::sin(p.phase), p.amp * 1e-5};
}

// K oscillators over samples [from, to), each added in order at every sample: the same sums as
// running them one after another, with K independent recurrences in flight.
template <int K>
void run_oscillators(Oscillator* osc, double* buf, std::size_t from, std::size_t to) {
  // Local copies cannot alias buf, so the compiler is free to keep them in registers through the
  // loop.
  double c[K], s[K], re[K], im[K];
  for (int j = 0; j < K; ++j) {
    c[j] = osc[j].c;
    s[j] = osc[j].s;
    re[j] = osc[j].re;
    im[j] = osc[j].im;
  }
  for (std::size_t i = from; i < to; ++i) {
    // Starts from what earlier groups left in the buffer, so groups add up in order.
    double acc = buf[i];
    for (int j = 0; j < K; ++j) {
      // The output is read before the rotation; the other way round, sample 0 would miss the
      // starting phase.
      acc += im[j];
      // Held in a temporary because the next line still needs the old real part.
      const double r = c[j] * re[j] - s[j] * im[j];
      im[j] = s[j] * re[j] + c[j] * im[j];
      re[j] = r;
    }
    buf[i] = acc;
  }
  // Written back so that the next stretch, or the stop check, continues from the current phasor.
  for (int j = 0; j < K; ++j) {
    osc[j].re = re[j];
    osc[j].im = im[j];
  }
}

// Turns the run-time count into the template argument. Counts outside 1 to 4 add nothing, so the
// group size in render_partials must not exceed the largest case here.
void run_group(Oscillator* osc, int count, double* buf, std::size_t from, std::size_t to) {
  switch (count) {
    case 1: run_oscillators<1>(osc, buf, from, to); break;
    case 2: run_oscillators<2>(osc, buf, from, to); break;
    case 3: run_oscillators<3>(osc, buf, from, to); break;
    case 4: run_oscillators<4>(osc, buf, from, to); break;
    default: break;
  }
}

// Adds the partials into buf[0, n). A partial stops once its phasor, checked after samples 0,
// 512, 1024, ..., has fallen below 1e-5 of its amplitude.
void render_partials(std::span<const Partial> partials, double* buf, std::size_t n,
                     double sample_rate) {
  constexpr int kGroup = 4;
  for (std::size_t g = 0; g < partials.size(); g += kGroup) {
    Oscillator osc[kGroup];
    int active = 0;
    for (std::size_t j = g; j < std::min(g + kGroup, partials.size()); ++j)
      osc[active++] = make_oscillator(partials[j], sample_rate);
    // Each pass runs up to and including the next check sample. From i = 0 it renders sample 0
    // alone; from i = 1 it renders 1 to 512, and from i = 513 it renders 513 to 1024.
    std::size_t i = 0;
    while (active > 0 && i < n) {
      // The next check comes after sample `last`: 0, then every multiple of 512.
      const std::size_t last = i == 0 ? 0 : (i + kStopCheckSamples - 1) / kStopCheckSamples * kStopCheckSamples;
      const std::size_t end = std::min(last + 1, n);
      run_group(osc, active, buf, i, end);
      i = end;
      if (end != last + 1) break;  // reached n before the check
      int kept = 0;
      for (int j = 0; j < active; ++j) {
        if (pmath::hypot(osc[j].re, osc[j].im) < osc[j].threshold) continue;
        // Survivors close up without changing places, which keeps the order of addition. A partial
        // that does not decay passes each check and runs to n.
        osc[kept++] = osc[j];
      }
      active = kept;
    }
  }
}

// Folds the eight bytes of one word into a running FNV-1a hash. Calls are chained by passing the
// last result back in, so the order of the words matters.
uint64_t fnv1a(uint64_t hash, uint64_t word) {
  for (int b = 0; b < 8; ++b) {
    hash ^= (word >> (8 * b)) & 0xff;  // little-endian byte order
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Scales to unit energy: {3, 4} has norm 5 and becomes {0.6, 0.8}. A silent or empty input is
// returned unchanged, which avoids dividing by zero.
std::vector<double> normalised(std::vector<double> x) {
  double energy = 0.0;
  for (double v : x) energy += v * v;
  if (energy > 0.0) {
    const double norm = std::sqrt(energy);
    for (double& v : x) v /= norm;
  }
  return x;
}

// Twice the ring time, but at least 0.6 s. The slowest mode from body_modes takes up to 1.3 ring
// times to fall 60 dB, so it is about 92 dB down at the cut. A ring time of 0.5 s at 48000 Hz
// gives 48000 samples.
std::size_t body_length(double sample_rate, double ring_time_s) {
  const double seconds = std::max(2.0 * ring_time_s, 0.6);
  return static_cast<std::size_t>(std::max<int64_t>(saturate_cast<int64_t>(seconds * sample_rate), 0));
}

}  // namespace

namespace dsp {

// Renders chunks of partials in parallel, then adds their buffers in chunk order. With 1000
// partials there are 32 chunks in two waves, and the last chunk holds 8 partials. Floating-point
// sums depend on order, so changing the chunk size can change the last bits of the output.
std::vector<double> modal_ir(std::span<const Partial> partials, std::size_t n, double sample_rate) {
  std::vector<double> out(n, 0.0);
  if (n == 0 || partials.empty()) return out;
  const std::size_t chunks = (partials.size() + kChunkPartials - 1) / kChunkPartials;
  std::vector<std::vector<double>> bufs;
  for (std::size_t wave = 0; wave < chunks; wave += kChunksPerWave) {
    const std::size_t count = std::min(kChunksPerWave, chunks - wave);
    bufs.resize(count);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t k = r.begin(); k != r.end(); ++k) {
            const std::size_t first = (wave + k) * kChunkPartials;
            const std::size_t len = std::min(kChunkPartials, partials.size() - first);
            // render_partials adds to its buffer, so it must start at zero, also when a later wave
            // reuses it. Each task writes only its own buffer and needs no lock.
            bufs[k].assign(n, 0.0);
            render_partials(partials.subspan(first, len), bufs[k].data(), n, sample_rate);
          }
        },
        tbb::simple_partitioner());
    // Sample by sample in chunk order; splitting the samples among threads keeps that order.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        // Threads split the samples, not the chunks, so no two write the same
                        // element of out.
                        for (std::size_t k = 0; k < count; ++k) {
                          const double* b = bufs[k].data();
                          for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] += b[i];
                        }
                      });
  }
  return out;
}

// Hashes the exact bit patterns of everything the renderer reads; damped is left out because
// rendering does not use it. A new field that affects the sound must be added here, or stale cache
// files would still match.
uint64_t modal_ir_key(std::span<const Partial> partials, std::size_t n, double sample_rate) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  hash = fnv1a(hash, static_cast<uint64_t>(n));
  hash = fnv1a(hash, std::bit_cast<uint64_t>(sample_rate));
  for (const Partial& p : partials) {
    hash = fnv1a(hash, std::bit_cast<uint64_t>(p.freq));
    hash = fnv1a(hash, std::bit_cast<uint64_t>(p.amp));
    hash = fnv1a(hash, std::bit_cast<uint64_t>(p.decay));
    hash = fnv1a(hash, std::bit_cast<uint64_t>(p.phase));
  }
  return hash;
}

namespace {

// A cached response can be damaged or foreign: it must be finite and, when every partial decays,
// no larger than all amplitudes together.
bool plausible_ir(std::span<const double> ir, std::span<const Partial> partials) {
  // A phasor that does not grow never exceeds its amplitude, so the sum of amplitudes limits each
  // sample.
  double bound = 0.0;
  bool decaying = true;
  for (const Partial& p : partials) {
    bound += std::fabs(p.amp);
    decaying = decaying && p.decay >= 0.0;
  }
  // Leaves room for rounding; the small constant still gives some when all amplitudes are zero.
  bound = bound * 1.001 + 1e-12;
  for (double x : ir) {
    // With a growing partial or an infinite bound, only the test for finite values remains.
    if (!std::isfinite(x) || (decaying && std::isfinite(bound) && std::fabs(x) > bound)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the same kind of response as modal_ir, from disk when a usable file exists. Cache
// trouble is not reported to the caller; it only costs a fresh render.
std::vector<double> modal_ir_cached(std::span<const Partial> partials, std::size_t n,
                                    double sample_rate) {
  if (platform::env("MELVARK_NO_CACHE")) return modal_ir(partials, n, sample_rate);
  static_assert(std::endian::native == std::endian::little,
                "cache files hold little-endian doubles");
  const auto folder = cachedir::private_folder("melvark_ir_cache");
  std::filesystem::path file;
  if (folder) {
    file = *folder / fmt::format("{:016x}.bin", modal_ir_key(partials, n, sample_rate));
    // Sized before reading, since the file must supply exactly n doubles.
    std::vector<double> cached(n);
    if (cachedir::read_exact(file, std::as_writable_bytes(std::span(cached))) &&
        plausible_ir(cached, partials)) {
      return cached;
    }
  }
  // Reached without a cache folder, or when the file could not be read or failed the plausibility
  // check. In the last two cases the new response is written under the same name.
  std::vector<double> out = modal_ir(partials, n, sample_rate);
  if (folder) cachedir::write_replace(file, std::as_bytes(std::span(out)));  // best effort
  return out;
}

// Draws modes spread evenly in log frequency between f_lo and 6000 Hz. A larger size lowers f_lo:
// 105 Hz at size 0, 45 Hz at size 1, and never below 28 Hz.
std::vector<Partial> body_modes(std::size_t count, double size, double ring_time_s,
                                double low_cut, uint64_t seed) {
  constexpr double kLnTop = 8.699514748210191;  // ln 6000
  const double f_lo = std::max(28.0, 45.0 + 60.0 * (1.0 - size));
  const double ln_lo = pmath::log(f_lo);
  Rng rng(seed);
  std::vector<Partial> modes;
  modes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Four draws per mode, in this order. Reordering them changes the sound for a given seed,
    // while raising count only appends modes after the same first ones.
    const double u1 = rng.uniform();
    const double u2 = rng.uniform();
    const double u3 = rng.uniform();
    const double u4 = rng.uniform();
    const double f = pmath::exp(ln_lo + u1 * (kLnTop - ln_lo));
    // Position on the log scale: 0 at f_lo and 1 at 6000 Hz.
    const double x = pmath::log(f / f_lo) / pmath::log(6000.0 / f_lo);
    // Modes near 6 kHz ring a tenth as long as the lowest, each within +-30 %.
    const double t60 = ring_time_s * pmath::pow(0.1, x) * (0.7 + 0.6 * u2);
    Partial p;
    // The first factor weakens modes below about 100 Hz, more so with a higher low_cut, and nears
    // 1 well above. The second is a gentle slope, halving the level from 200 to 3200 Hz. The last
    // varies each mode between 0.5 and 1.5.
    p.freq = f;
    p.amp = pmath::pow((100.0 / f) * (100.0 / f) + 1.0, -low_cut) * pmath::pow(f / 200.0, -0.25) *
            (0.5 + u3);
    // 6.9078 is ln 1000, so the amplitude falls by 60 dB in t60 seconds.
    p.decay = 6.9078 / t60;
    p.damped = 0.0;
    p.phase = 2.0 * std::numbers::pi * u4;
    modes.push_back(p);
  }
  return modes;
}

std::vector<double> body_ir(double sample_rate, std::size_t count, double size,
                            double ring_time_s, double low_cut, uint64_t seed) {
  const auto modes = body_modes(count, size, ring_time_s, low_cut, seed);
  return normalised(modal_ir(modes, body_length(sample_rate, ring_time_s), sample_rate));
}

// Side 0, or a width that is zero, negative or NaN, gives exactly body_ir. Any other side keeps
// the same frequencies and decays but shifts phases and levels, so the two responses share their
// pitches and differ in detail.
std::vector<double> body_ir_side(double sample_rate, std::size_t count, double size,
                                 double ring_time_s, double low_cut, uint64_t seed,
                                 uint32_t side, double width) {
  if (side == 0 || !(width > 0.0))
    return body_ir(sample_rate, count, size, ring_time_s, low_cut, seed);
  auto modes = body_modes(count, size, ring_time_s, low_cut, seed);
  // A separate stream, so the shifts do not disturb the draws that made the modes.
  Rng rng(seed ^ 0x51de0001ULL);
  for (Partial& p : modes) {
    const double u = rng.uniform();
    const double dev = rng.normal();
    // Decorrelation: 0.35 x width up to 110 Hz, rising smoothly to the full width at 290 Hz.
    const double y = std::clamp((p.freq - 110.0) / 180.0, 0.0, 1.0);
    // At 200 Hz y is 0.5 and the curve gives 0.5, so v is 0.675 of the width.
    const double v = width * (0.35 + 0.65 * y * y * (3.0 - 2.0 * y));
    p.phase += (2.0 * u - 1.0) * std::numbers::pi * v;
    // normal() stays within 3.464 either way, so at v = 1 the level moves by at most about 10.4
    // dB.
    p.amp *= pmath::pow(10.0, 3.0 * v * dev / 20.0);
  }
  return normalised(modal_ir(modes, body_length(sample_rate, ring_time_s), sample_rate));
}

// Overlap-add: the signal is cut into blocks of hop samples, each is convolved through the
// spectrum, and the overlapping tails are summed. The result has len + m - 1 samples, or none if
// either input is empty.
std::vector<double> fft_convolve(std::span<const double> signal, std::span<const double> response) {
  const std::size_t len = signal.size();
  const std::size_t m = response.size();
  if (len == 0 || m == 0) return {};
  const std::size_t fft_size = std::max<std::size_t>(std::bit_ceil(2 * m), 4096);
  // A response of 1000 samples gives an FFT of 4096 and a hop of 3097, and 3097 + 1000 - 1 is
  // exactly 4096. A longer hop would fold the block's tail onto its start.
  const std::size_t hop = fft_size - m + 1;  // a block's full convolution fits without wrapping
  const std::size_t bins = fft_size / 2 + 1;
  RealFft<double> fft(fft_size);

  AlignedVec<double> time(fft_size, 0.0);
  AlignedVec<std::complex<double>> spectrum(bins);
  AlignedVec<std::complex<double>> kernel(bins);
  std::copy(response.begin(), response.end(), time.begin());
  // The response is transformed once and its spectrum reused for each block.
  fft.forward(time.data(), kernel.data());

  std::vector<double> out(len + m - 1, 0.0);
  const double scale = static_cast<double>(fft_size);
  for (std::size_t start = 0; start < len; start += hop) {
    const std::size_t take = std::min(hop, len - start);
    // The buffer still holds the previous block's output; the zeros after the new samples make
    // room for the convolution tail.
    std::fill(time.begin(), time.end(), 0.0);
    std::copy(signal.begin() + start, signal.begin() + start + take, time.begin());
    fft.forward(time.data(), spectrum.data());
    for (std::size_t k = 0; k < bins; ++k) {
      const std::complex<double> a = spectrum[k], b = kernel[k];
      spectrum[k] = {a.real() * b.real() - a.imag() * b.imag(),
                     a.real() * b.imag() + a.imag() * b.real()};
    }
    fft.inverse(spectrum.data(), time.data());
    // The last block may reach past the end of out, so it is clipped. Dividing by scale undoes the
    // factor fft_size gained over a forward and inverse transform.
    const std::size_t count = std::min(fft_size, out.size() - start);
    for (std::size_t k = 0; k < count; ++k) out[start + k] += time[k] / scale;
  }
  return out;
}

std::span<const RoomShape> room_table() { return kRooms; }

// Characters count from 1, so 1 is the first row. 0 and numbers past the table give a null
// pointer, which callers must check.
const RoomShape* room_shape(uint32_t character) {
  if (character < 1 || character > kRoomCount) return nullptr;
  return &kRooms[character - 1];
}

// Built on the first call, which C++ makes thread-safe for a local static; the reference stays
// valid until the program exits.
const std::vector<ReverbType>& reverb_types() {
  static const std::vector<ReverbType> types = make_reverb_types();
  return types;
}

}  // namespace dsp

// No spec means no reverb. The negated test also turns away a NaN amount.
std::optional<ReverbSpec> ReverbSpec::from_params(const Params& params) {
  double amount = params.value(kReverbAmount);
  if (!(amount > 0.0)) return std::nullopt;
  ReverbSpec spec;
  spec.amount = amount;
  spec.decay = params.value(kReverbDecay);
  spec.size = params.value(kReverbSize);
  // The parameter is in milliseconds and the spec in seconds, so 22 becomes 0.022.
  spec.predelay = params.value(kReverbPredelay) / 1000.0;
  spec.brightness = params.value(kReverbBrightness);
  // Halves round away from zero; negatives become 0.
  spec.character = saturate_cast<uint32_t>(std::round(params.value(kReverbCharacter)));
  return spec;
}

// Doubled braces print as single ones in fmt.
std::string ReverbSpec::debug_text() const {
  return fmt::format(
      "ReverbSpec {{ amount: {}, decay: {}, size: {}, predelay: {}, brightness: {}, "
      "character: {} }}",
      debug_number(amount), debug_number(decay), debug_number(size), debug_number(predelay),
      debug_number(brightness), character);
}

// Taps and tail draw from one stream, taps first, so a change to the tap draws also changes the
// tail noise. amount and character play no part here.
std::vector<double> ReverbSpec::ir(double sample_rate, uint64_t seed) const {
  const double fs = sample_rate;
  // The early window in seconds: 0.052 at size 0.5 and 0.09 at size 1.
  const double early_s = 0.076 * size + 0.014;
  // L + 1 samples; a negative or undefined length gives a single sample.
  const double length_s = std::min(1.1 * decay + predelay + early_s, 6.0);
  // The response stops after 6 s at the latest; a decay of 7 s would otherwise ask for more than
  // 7.7 s.
  const int64_t last = std::max<int64_t>(saturate_cast<int64_t>(length_s * fs), 0);
  std::vector<double> out(static_cast<std::size_t>(last) + 1, 0.0);
  const auto inside = [&](int64_t i) { return i >= 0 && i <= last; };

  Rng rng(seed);

  // Early reflections: taps spread over the early window, denser toward its end, falling off
  // with the square root of their time.
  const int64_t taps = std::max<int64_t>(saturate_cast<int64_t>(16.0 * size) + 8, 0);
  const double first_s = 0.002 + predelay;
  const double w0 = 0.25 * early_s + first_s;
  for (int64_t i = 0; i < taps; ++i) {
    double u = rng.uniform();
    // Each tap gets its own slot and a random place in it, which avoids both gaps and an even,
    // pitched pattern. The power maps the middle of the window, 0.5, to about 0.435.
    double t = first_s + early_s * pmath::pow((static_cast<double>(i) + u) / static_cast<double>(taps), 1.2);
    int64_t at = saturate_cast<int64_t>(t * fs);
    // A tap past the end uses one draw instead of two. Moving the sign draw above this line would
    // shift the rest of the stream.
    if (!inside(at)) continue;
    double v = rng.uniform();
    // The level holds at 0.7 until w0, a quarter into the window, then falls: at four times w0 it
    // is 0.35.
    double level = 0.7 * std::min(std::sqrt(w0 / t), 1.0);
    // A random sign keeps the taps from adding up to a constant offset; taps landing on the same
    // sample are summed.
    out[static_cast<std::size_t>(at)] += v < 0.5 ? -level : level;
  }

  // Tail: noise through a one-pole low-pass whose cutoff falls as the tail decays.
  const int64_t s0 = saturate_cast<int64_t>((predelay + 0.35 * early_s) * fs);
  if (inside(s0)) {
    // The lower limit of 0.05 s keeps the envelope's divisor above zero.
    const double env_time = std::max(decay, 0.05) * fs;
    const double fc_floor = 4000.0 * brightness + 1200.0;
    const double fc_span = 8000.0 * brightness + 2800.0;
    const double fc_time = 0.4 * decay * fs;
    const double fade = (0.02 * size + 0.01) * fs;
    const double two_pi = 2.0 * std::numbers::pi;
    double y = 0.0;
    for (int64_t i = s0; i <= last; ++i) {
      const double k = static_cast<double>(i - s0);
      const double g = pmath::exp(-6.9078 * k / env_time);  // 60 dB over the decay
      // At brightness 0.5 the cutoff starts at 10000 Hz and sinks toward 3200 Hz, so the highs die
      // first.
      const double fc = fc_floor + fc_span * pmath::exp(-k / fc_time);
      const double m = pmath::exp(-two_pi * fc / fs);
      const double n = 2.0 * rng.uniform() - 1.0;
      // The envelope shapes the noise before the filter. The factor 1 - m keeps the filter's gain
      // at 1 for low frequencies while the cutoff moves.
      y = m * y + (1.0 - m) * g * n;
      // A linear fade-in from zero avoids a click at the start of the tail; it lasts 20 ms at size
      // 0.5.
      out[static_cast<std::size_t>(i)] += 0.3 * std::min(k / fade, 1.0) * y;
    }
  }

  // Brings the finished response to unit energy, so size and decay change its shape but not its
  // total energy.
  double energy = 0.0;
  for (double x : out) energy += x * x;
  if (energy > 0.0) {
    const double norm = std::sqrt(energy);
    for (double& x : out) x /= norm;
  }
  return out;
}

}  // namespace melvark
