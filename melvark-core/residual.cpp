#include "melvark-core/residual.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "melvark-core/cast.h"
#include "melvark-core/fft.h"
#include "melvark-core/rng.h"
#include "melvark-core/voicing.h"
#include "melvark-core/portable_math.h"

namespace melvark {
namespace {

constexpr std::size_t kFftSize = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;
constexpr std::size_t kHop = 128;
constexpr std::size_t kPhases = 4096;
constexpr std::uint64_t kFirstStream = 0x9e3779b931177604ULL;
constexpr std::uint64_t kSecondStream = 0x9e3779b92e947c16ULL;
constexpr double kMaxSamples = 2147483648.0;  // 2^31

struct PhaseTables {
  std::array<std::complex<double>, kPhases> phase;
  std::array<double, kPhases> magnitude;
  std::array<bool, kPhases> unit;  // magnitude exactly 1: a small table the bin loop reads first
  std::array<double, kFftSize> window;  // Hann, the same for every render
};

const PhaseTables& phase_tables() {
  static const PhaseTables tables = [] {
    PhaseTables t;
    for (std::size_t k = 0; k < kPhases; ++k) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / kPhases;
      t.phase[k] = {pmath::cos(angle), pmath::sin(angle)};
      t.magnitude[k] = pmath::hypot(t.phase[k].real(), t.phase[k].imag());
      t.unit[k] = t.magnitude[k] == 1.0;
    }
    for (std::size_t n = 0; n < kFftSize; ++n) {
      t.window[n] = 0.5 - 0.5 * pmath::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                         static_cast<double>(kFftSize));
    }
    return t;
  }();
  return tables;
}

// Each thread plans its own 512-point transform once and keeps it, with its buffers, for its
// life, so renders on many threads neither share nor re-plan.
struct ThreadFft {
  // Two frames of one signal go through one complex transform: the spectrum of the earlier
  // frame plus i times the later one's, whose transform holds the earlier frame in its real
  // parts and the later in its imaginary parts, in about the time of one real transform. A
  // signal's frames are paired the same way whatever else is rendered, so its samples depend
  // on its own spectra alone (the first signal is the same with or without the second).
  ComplexInverseFft fft{kFftSize};
  std::array<AlignedVec<std::complex<double>>, 2> half;     // [signal]: the earlier frame's bins
  std::array<AlignedVec<std::complex<double>>, 2> whole;    // [signal]: the pair's n bins
  std::array<AlignedVec<std::complex<double>>, 2> samples;  // [signal]: its transform
  // The end fade's gains for the length and fade rendered last, from the first faded sample
  // on: the same for every strike at one rate, so a division per sample is made once.
  std::vector<double> fade_gains;
  std::size_t fade_m = 0;
  std::size_t fade_n = 0;

  ThreadFft() {
    for (auto& signal : half) signal = AlignedVec<std::complex<double>>(kBins);
    for (auto& signal : whole) signal = AlignedVec<std::complex<double>>(kFftSize);
    for (auto& signal : samples) signal = AlignedVec<std::complex<double>>(kFftSize);
  }
};

ThreadFft& thread_fft() {
  thread_local ThreadFft fft;
  return fft;
}

// acc += x * w over one quarter frame, element by element, x read from one part (`Imag`: the
// imaginary, else the real) of an interleaved complex frame `z`. The same products and sums
// whether one or four lanes wide, so the AVX2 form, chosen once per process, changes no bit.
template <bool Imag>
void add_windowed_part(double* __restrict acc, const double* __restrict z,
                       const double* __restrict w) {
  for (std::size_t n = 0; n < kHop; ++n) acc[n] += z[2 * n + (Imag ? 1 : 0)] * w[n];
}

#if defined(__x86_64__) || defined(__i386__)
// Four values of one part from two loads of whole complex values (never past the frame's end):
// unpacking gives the part's values 0, 2, 1, 3, and a permutation puts them in order.
template <bool Imag>
__attribute__((target("avx2"))) void add_windowed_part_avx2(double* __restrict acc,
                                                            const double* __restrict z,
                                                            const double* __restrict w) {
  for (std::size_t n = 0; n < kHop; n += 4) {
    const __m256d lo = _mm256_loadu_pd(z + 2 * n);
    const __m256d hi = _mm256_loadu_pd(z + 2 * n + 4);
    const __m256d pairs = Imag ? _mm256_unpackhi_pd(lo, hi) : _mm256_unpacklo_pd(lo, hi);
    const __m256d x = _mm256_permute4x64_pd(pairs, 0xD8);
    const __m256d sum =
        _mm256_add_pd(_mm256_loadu_pd(acc + n), _mm256_mul_pd(x, _mm256_loadu_pd(w + n)));
    _mm256_storeu_pd(acc + n, sum);
  }
}
#endif

using AddWindowed = void (*)(double* __restrict, const double* __restrict,
                             const double* __restrict);

// [part]: the real part's kernel, then the imaginary part's.
const std::array<AddWindowed, 2>& add_windowed_part_kernels() {
  static const std::array<AddWindowed, 2> kernels = []() -> std::array<AddWindowed, 2> {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") != 0) {
      return {&add_windowed_part_avx2<false>, &add_windowed_part_avx2<true>};
    }
#endif
    return {&add_windowed_part<false>, &add_windowed_part<true>};
  }();
  return kernels;
}

// The overlap-add of one signal. With a hop of a quarter frame, the samples of frame j's first
// quarter are final once frame j is added (later frames start past them), so only four quarters
// of partial sums are ever open: they live in a ring that stays in the first-level cache, and
// each quarter leaves as 32-bit samples (faded at the end) as soon as it is final. The sums are
// the same additions in the same order as over a whole-signal accumulator.
class OverlapAdd {
 public:
  // `m` samples out, those from `plain` on multiplied by `gains` (from its start).
  // The signal grows by appending each final quarter: storage kept from an earlier strike is
  // reused as it is, and fresh storage is written once rather than cleared first.
  OverlapAdd(std::vector<float>& out, std::size_t m, std::size_t plain, const double* gains)
      : out_(out), m_(m), plain_(plain), gains_(gains) {
    out_.clear();
    out_.reserve(m);
    ring_.fill(0.0);
  }

  // Adds frame `j` from one part (0: real, 1: imaginary) of a complex transform's output,
  // windowed: its quarter c goes to ring quarter (j + c) mod 4.
  void add_part(const std::complex<double>* frame, std::size_t part, const double* window,
                std::size_t j) {
    const AddWindowed add_quarter = add_windowed_part_kernels()[part];
    const double* z = reinterpret_cast<const double*>(frame);
    for (std::size_t c = 0; c < kQuarters; ++c) {
      add_quarter(ring_.data() + ((j + c) % kQuarters) * kHop, z + 2 * c * kHop, window + c * kHop);
    }
  }

  // Writes out frame j's first quarter (the samples below m) and opens it again as the last
  // quarter of frame j + 1.
  void emit(std::size_t j) {
    double* quarter = ring_.data() + (j % kQuarters) * kHop;
    const std::size_t from = kHop * j;
    const std::size_t to = std::min(from + kHop, m_);
    alignas(64) std::array<float, kHop> out;
    const std::size_t plain_end = std::clamp(plain_, from, to);
    if (plain_end - from == kHop) {
      // A whole quarter: a fixed count, which the compiler converts several samples at a time.
      for (std::size_t n = 0; n < kHop; ++n) out[n] = static_cast<float>(quarter[n]);
    } else {
      for (std::size_t n = from; n < plain_end; ++n) {
        out[n - from] = static_cast<float>(quarter[n - from]);
      }
    }
    for (std::size_t n = plain_end; n < to; ++n) {
      out[n - from] = static_cast<float>(quarter[n - from] * gains_[n - plain_]);
    }
    out_.insert(out_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(to - from));
    std::fill(quarter, quarter + kHop, 0.0);
  }

 private:
  static constexpr std::size_t kQuarters = kFftSize / kHop;
  std::vector<float>& out_;
  std::size_t m_;
  std::size_t plain_;
  const double* gains_;
  alignas(64) std::array<double, kFftSize> ring_;
};

// Two doubles side by side (a bin's real and imaginary parts), with the element-wise operations
// the bin loop needs: each lane gives exactly the scalar operation's result.
#if defined(__SSE2__)
using Pair = __m128d;
inline Pair load_pair(const double* p) { return _mm_loadu_pd(p); }
inline void store_pair(double* p, Pair v) { _mm_storeu_pd(p, v); }
inline Pair splat(double x) { return _mm_set1_pd(x); }
inline Pair mul(Pair a, Pair b) { return _mm_mul_pd(a, b); }
inline Pair add(Pair a, Pair b) { return _mm_add_pd(a, b); }
inline Pair div(Pair a, Pair b) { return _mm_div_pd(a, b); }
inline double first_of(Pair v) { return _mm_cvtsd_f64(v); }
inline double second_of(Pair v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
#else
struct Pair {
  double x, y;
};
inline Pair load_pair(const double* p) { return {p[0], p[1]}; }
inline void store_pair(double* p, Pair v) {
  p[0] = v.x;
  p[1] = v.y;
}
inline Pair splat(double x) { return {x, x}; }
inline Pair mul(Pair a, Pair b) { return {a.x * b.x, a.y * b.y}; }
inline Pair add(Pair a, Pair b) { return {a.x + b.x, a.y + b.y}; }
inline Pair div(Pair a, Pair b) { return {a.x / b.x, a.y / b.y}; }
inline double first_of(Pair v) { return v.x; }
inline double second_of(Pair v) { return v.y; }
#endif

// Bin k of the later frame of a pair, `later`, joins the earlier frame's bin k (in `earlier`, its
// half spectrum) in the pair's whole spectrum z: bin k is A + iB and bin n - k its mirror
// conj(A) + i conj(B). The end bin n/2 keeps only the real parts, as a real inverse transform
// reads it; bin 0 is in no band and stays 0.
inline void join_bin(double* __restrict z, const double* __restrict earlier, std::size_t k,
                     Pair later) {
  const double ar = earlier[2 * k], ai = earlier[2 * k + 1];
  const double br = first_of(later), bi = second_of(later);
  if (k == kBins - 1) {
    z[2 * k] = ar;
    z[2 * k + 1] = br;
    return;
  }
  z[2 * k] = ar - bi;
  z[2 * k + 1] = ai + br;
  z[2 * (kFftSize - k)] = ar + bi;
  z[2 * (kFftSize - k) + 1] = br - ai;
}

}  // namespace

Result<Residual> Residual::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"band_edges_hz", "velocities", "notes"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  if (!json->is_object()) {
    return fail("invalid type: {}, expected a residual object", json->type_name());
  }
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 3, false);
  if (!f) return std::move(f).take_error();
  Residual out;
  if (Status s = measured::decode(*(*f)[0], out.band_edges_hz); !s) return std::move(s).take_error();
  if (Status s = measured::decode(*(*f)[1], out.velocities); !s) return std::move(s).take_error();
  const Json& notes = *(*f)[2];
  if (!notes.is_object()) return fail("invalid type: {}, expected a map of notes", notes.type_name());
  for (const auto& [key, value] : notes.items()) {
    Layers layers;
    if (Status s = measured::decode(value, layers); !s) return std::move(s).take_error();
    if (Result<std::uint8_t> number = measured::key_number(key)) {
      out.notes.emplace_back(*number, std::move(layers));
    }
  }
  std::stable_sort(out.notes.begin(), out.notes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (out.notes.empty()) return fail("residual table: no notes");
  if (out.band_edges_hz.size() != 25) return fail("residual table: 25 band edges expected");
  return out;
}

std::optional<Residual::Envelope> Residual::env_at(const Layers& layers,
                                                   std::span<const double> velocities,
                                                   double velocity, std::size_t band) {
  auto element = [&](std::size_t layer) -> std::optional<Envelope> {
    if (layer >= layers.size() || band >= layers[layer].size()) return std::nullopt;
    return layers[layer][band];
  };
  const std::size_t count = velocities.size();
  const std::size_t i = measured::upper_bound_count(velocities, velocity);
  if (i == 0 || count == 0) return element(0);
  if (i == count) return element(count - 1);
  const std::optional<Envelope> a = element(i - 1);
  const std::optional<Envelope> c = element(i);
  if (a && c) {
    const double t = (velocity - velocities[i - 1]) / (velocities[i] - velocities[i - 1]);
    Envelope out;
    for (std::size_t q = 0; q < 4; ++q) out[q] = (*a)[q] + ((*c)[q] - (*a)[q]) * t;
    return out;
  }
  return a ? a : c;
}

Residual::Signals Residual::render(std::uint8_t key, double velocity, double level,
                                   double low_gain, double high_gain, double sample_rate_hz,
                                   std::uint64_t seed, double spread) const {
  Signals out;
  render_into(out, key, velocity, level, low_gain, high_gain, sample_rate_hz, seed, spread);
  return out;
}

void Residual::render_into(Signals& out, std::uint8_t key, double velocity, double level,
                           double low_gain, double high_gain, double sample_rate_hz,
                           std::uint64_t seed, double spread) const {
  const double sr = sample_rate_hz;
  // A table made by hand without notes or bands renders silence.
  const std::size_t band_count = notes.empty() || band_edges_hz.size() < 2 ? 0 : band_edges_hz.size() - 1;

  // Key position: blend the two measured keys around the key, or hold the end one.
  const std::size_t note_count = notes.size();
  const std::size_t j = measured::upper_bound_count(
      note_count, static_cast<double>(key),
      [&](std::size_t i) { return static_cast<double>(notes[i].first); });
  std::size_t lower = 0, upper = 0;
  double h = 0;
  if (j > 0 && j < note_count) {
    lower = j - 1;
    upper = j;
    h = (static_cast<double>(key) - notes[lower].first) /
        (static_cast<double>(notes[upper].first) - notes[lower].first);
  } else {
    lower = upper = j == 0 ? 0 : note_count - 1;
  }

  std::vector<std::optional<Envelope>> envelopes(band_count);
  for (std::size_t b = 0; b < band_count; ++b) {
    const std::optional<Envelope> lo = env_at(notes[lower].second, velocities, velocity, b);
    const std::optional<Envelope> up = env_at(notes[upper].second, velocities, velocity, b);
    if (lo && up) {
      Envelope e;
      for (std::size_t q = 0; q < 4; ++q) e[q] = (*lo)[q] + ((*up)[q] - (*lo)[q]) * h;
      envelopes[b] = e;
    } else {
      envelopes[b] = lo ? lo : up;
    }
  }

  // A sample rate that is not a number, not positive or beyond any real device gives empty
  // signals rather than a vast or endless render.
  const double length = std::floor(0.4 * sr);
  const std::size_t m = length > 0 && length < kMaxSamples ? static_cast<std::size_t>(length) : 0;
  const std::size_t frames = m / kHop + 4;

  // Which band each bin of the 512-point spectrum belongs to (-1: none; bin 0 never).
  std::array<int, kBins> bin_band;
  std::vector<std::size_t> bins_in_band(band_count, 0);
  bin_band[0] = -1;
  for (std::size_t k = 1; k < kBins; ++k) {
    const double f = static_cast<double>(k) * sr / static_cast<double>(kFftSize);
    bin_band[k] = -1;
    for (std::size_t b = 0; b < band_count; ++b) {
      if (band_edges_hz[b] <= f && f < band_edges_hz[b + 1]) {
        bin_band[k] = static_cast<int>(b);
        ++bins_in_band[b];
        break;
      }
    }
  }

  // The bins that belong to a band, ascending: the only ones a frame may fill.
  std::array<std::uint16_t, kBins> banded;
  std::size_t banded_count = 0;
  for (std::size_t k = 0; k < kBins; ++k) {
    if (bin_band[k] >= 0) banded[banded_count++] = static_cast<std::uint16_t>(k);
  }

  // The second signal follows the first's phases in part up to 110 Hz and not at all from
  // 290 Hz up (at full spread).
  std::array<double, kBins> spread_weight;
  for (std::size_t k = 0; k < kBins; ++k) {
    const double q = std::clamp(
        (static_cast<double>(k) * sr / static_cast<double>(kFftSize) - 110.0) / 180.0, 0.0, 1.0);
    spread_weight[k] = ((3.0 - 2.0 * q) * (0.65 * q * q) + 0.35) * spread;
  }

  std::vector<double> band_gain(band_count);
  for (std::size_t b = 0; b < band_count; ++b) {
    band_gain[b] = std::sqrt(band_edges_hz[b] * band_edges_hz[b + 1]) < 500.0 ? low_gain : high_gain;
  }

  const PhaseTables& tables = phase_tables();
  const std::array<double, kFftSize>& window = tables.window;
  ThreadFft& fft = thread_fft();
  // The last min(M, fade) samples are multiplied by i / fade, i counting from 0 at the end.
  const std::size_t fade = saturate_cast<std::size_t>(std::floor(0.05 * sr));
  const std::size_t plain = m - ((m == 0 || fade == 0) ? 0 : std::min(m, fade));
  if (fft.fade_m != m || fft.fade_n != fade) {
    fft.fade_gains.resize(m - plain);
    for (std::size_t n = plain; n < m; ++n) {
      fft.fade_gains[n - plain] =
          static_cast<double>(m - 1 - n) / static_cast<double>(fade);
    }
    fft.fade_m = m;
    fft.fade_n = fade;
  }
  OverlapAdd first_sum(out.first, m, plain, fft.fade_gains.data());
  std::optional<OverlapAdd> second_sum;
  if (spread > 0) {
    second_sum.emplace(out.second, m, plain, fft.fade_gains.data());
  } else {
    out.second.clear();
  }
  Rng first_stream = Rng::from_state(seed ^ kFirstStream);
  Rng second_stream = Rng::from_state(seed ^ kSecondStream);
  std::vector<double> amplitude(band_count);
  std::vector<std::size_t> loud(band_count);  // the bands that sound in a frame
  std::vector<double> exponent(band_count);   // their powers of 10, in the same order
  std::vector<double> power(band_count);
  std::vector<double> band_bins(band_count);  // a band's bins, counted as its amplitude wants
  for (std::size_t b = 0; b < band_count; ++b) {
    band_bins[b] = 2.0 * static_cast<double>(bins_in_band[b]) * 1.5;
  }
  const double* phase = reinterpret_cast<const double*>(tables.phase.data());
  const std::size_t signals = second_sum ? 2 : 1;

  // Bins outside every band stay 0 in the whole spectra for the whole render.
  for (auto& signal : fft.whole) std::fill(signal.begin(), signal.end(), std::complex<double>{});
  double* const halves[2] = {reinterpret_cast<double*>(fft.half[0].data()),
                             reinterpret_cast<double*>(fft.half[1].data())};
  double* const wholes[2] = {reinterpret_cast<double*>(fft.whole[0].data()),
                             reinterpret_cast<double*>(fft.whole[1].data())};
  // Bin k of a frame: the earlier of a pair keeps it in its half spectrum, the later joins it
  // with the earlier's in the whole spectrum. Every banded bin is placed, 0 where silent.
  const auto place = [&](auto later, std::size_t s, std::size_t k, Pair bin) {
    if constexpr (later) {
      join_bin(wholes[s], halves[s], k, bin);
    } else {
      store_pair(halves[s] + 2 * k, bin);
    }
  };

  // Places one frame (`later`: its place in the pair); says whether it sounds.
  const auto fill_frame = [&](std::size_t frame, auto later) {
    const double t = static_cast<double>(kHop * frame) / sr + static_cast<double>(kFftSize / 2) / sr;
    // The sounding bands' levels first, raised to powers in one batch, then their amplitudes.
    std::size_t loud_count = 0;
    for (std::size_t b = 0; b < band_count; ++b) {
      amplitude[b] = 0.0;
      if (!envelopes[b]) continue;
      const auto [peak_db, peak_s, early_db_s, late_db_s] = *envelopes[b];
      double level_db;
      if (t < peak_s) {
        level_db = peak_db - 30.0 * (1.0 - t / std::max(peak_s, 0.0001));
      } else if (t < peak_s + 0.1) {
        level_db = peak_db + early_db_s * (t - peak_s);
      } else {
        level_db = peak_db + early_db_s * 0.1 + late_db_s * (t - peak_s - 0.1);
      }
      if (level_db > -100.0 && band_gain[b] > 0.0 && bins_in_band[b] > 0) {
        loud[loud_count] = b;
        exponent[loud_count] = level_db / 10.0;
        ++loud_count;
      }
    }
    pmath::pow10(std::span<const double>(exponent.data(), loud_count),
                 std::span<double>(power.data(), loud_count));
    for (std::size_t i = 0; i < loud_count; ++i) {
      const std::size_t b = loud[i];
      const double gain = band_gain[b];
      amplitude[b] = std::sqrt(power[i] / 3.0 * level * level * gain * gain / band_bins[b]);
    }

    // Each bin is computed as one pair of doubles, straight from the phase table: a pair
    // assembled from two scalar halves on the stack and read back whole stalled the store
    // forwarding on every bin. The lane products are the scalar ones, bit for bit.
    for (std::size_t i = 0; i < banded_count; ++i) {
      const std::size_t k = banded[i];
      const double a = amplitude[static_cast<std::size_t>(bin_band[k])];
      if (!(a > 0.0)) {
        place(later, 0, k, splat(0.0));
        if (second_sum) place(later, 1, k, splat(0.0));
        continue;
      }
      const std::size_t p1 = first_stream.next() >> 52;
      const Pair u1 = load_pair(phase + 2 * p1);
      const Pair scale = splat(a);
      place(later, 0, k, mul(scale, u1));
      if (second_sum) {
        const std::size_t p2 = second_stream.next() >> 52;
        const Pair u2 = load_pair(phase + 2 * p2);
        const double w = spread_weight[k];
        Pair v;
        double length;
        if (w == 1.0) {
          v = u2;
          length = tables.unit[p2] ? 1.0 : tables.magnitude[p2];
        } else {
          v = add(mul(splat(w), u2), mul(splat(1.0 - w), u1));
          length = pmath::hypot(first_of(v), second_of(v));
        }
        Pair bin = mul(scale, v);
        // Nearly every table phase has length exactly 1, and dividing by 1 changes nothing.
        if (length != 1.0) bin = div(bin, splat(std::max(length, 1e-9)));
        place(later, 1, k, bin);
      }
    }
    return loud_count > 0;
  };

  // A frame that starts at or past sample M only reaches samples the signals do not keep, and
  // no frame follows it whose random draws it would shift. A frame that does not sound adds
  // nothing and draws nothing; an odd last frame pairs with silence.
  const std::size_t kept_frames = std::min(frames, (m + kHop - 1) / kHop);
  for (std::size_t frame = 0; frame < kept_frames; frame += 2) {
    const std::size_t in_pair = std::min<std::size_t>(2, kept_frames - frame);
    std::array<bool, 2> sounding{};
    sounding[0] = fill_frame(frame, std::false_type{});
    if (in_pair == 2) {
      sounding[1] = fill_frame(frame + 1, std::true_type{});
    } else {
      for (std::size_t i = 0; i < banded_count; ++i) {
        for (std::size_t s = 0; s < signals; ++s) place(std::true_type{}, s, banded[i], splat(0.0));
      }
    }
    if (sounding[0] || sounding[1]) {
      for (std::size_t s = 0; s < signals; ++s) {
        fft.fft.inverse(fft.whole[s].data(), fft.samples[s].data());
      }
    }
    // Signal by signal: its two frames, each added and then its first quarter written out.
    for (std::size_t s = 0; s < signals; ++s) {
      OverlapAdd& sum = s == 0 ? first_sum : *second_sum;
      for (std::size_t h = 0; h < in_pair; ++h) {
        if (sounding[h]) sum.add_part(fft.samples[s].data(), h, window.data(), frame + h);
        sum.emit(frame + h);
      }
    }
  }
}

const Residual* Residual::c5() {
  static const std::optional<Residual> table = [] {
    std::optional<Residual> loaded =
        measured::load_table<Residual>(nullptr, BuiltinTable::Residual, &parse);
    if (loaded) (void)phase_tables();  // made with the table, not by the first note
    return loaded;
  }();
  return table ? &*table : nullptr;
}

}  // namespace melvark
