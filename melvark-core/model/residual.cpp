#include "melvark-core/model/residual.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "melvark-core/cast.h"
#include "melvark-core/signal/fft.h"
#include "melvark-core/rng.h"
#include "melvark-core/model/voicing.h"
#include "melvark-core/base/portable_math.h"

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

// A render takes a planned 512-point transform, with its buffers, for its length and hands it
// back at its end, so renders on many threads neither share nor re-plan. Nothing of it is kept
// per thread: on Windows a thread_local object's destructor runs after the thread's storage is
// freed (mingw's emulated TLS), and a thread's end there runs under the system's loader lock,
// where waiting for the planner's lock hung the process at exit.
struct RenderFft {
  // Two frames of one signal go through one complex transform: the spectrum of the earlier
  // frame plus i times the later one's, whose transform holds the earlier frame in its real
  // parts and the later in its imaginary parts, in about the time of one real transform. A
  // signal's frames are paired the same way whatever else is rendered, so its samples depend
  // on its own spectra alone (the first signal is the same with or without the second).
  ComplexInverseFft fft{kFftSize};
  std::array<AlignedVec<std::complex<double>>, 2> whole;    // [signal]: the pair's n bins
  std::array<AlignedVec<std::complex<double>>, 2> samples;  // [signal]: its transform
  // The end fade's gains for the length and fade rendered last, from the first faded sample
  // on: the same for every strike at one rate, so a division per sample is made once.
  std::vector<double> fade_gains;
  std::size_t fade_m = 0;
  std::size_t fade_n = 0;
  // [signal][place in the pair]: one frame's bins in banded order, before the pair is joined.
  std::array<std::array<std::array<double, 2 * kBins>, 2>, 2> frame_bins{};
  // [signal]: a frame's phase draws, the table index of each (room for whole vector steps).
  std::array<std::array<std::uint32_t, kBins + 8>, 2> draws{};

  RenderFft() {
    for (auto& signal : whole) signal = AlignedVec<std::complex<double>>(kFftSize);
    for (auto& signal : samples) signal = AlignedVec<std::complex<double>>(kFftSize);
  }
};

// Every transform ever made, each free or taken by one render. A list that only grows (as many
// as renders ever ran at once) needs no lock: a render takes the first free one by flipping its
// flag, and makes one more when all are taken. None is freed: renders may run on threads that
// end after the program's statics are gone.
class RenderFfts {
 public:
  struct Slot {
    RenderFft fft;
    std::atomic<bool> taken{true};
    Slot* next = nullptr;
  };

  Slot& take() {
    for (Slot* slot = head_.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
      if (!slot->taken.load(std::memory_order_relaxed) &&
          !slot->taken.exchange(true, std::memory_order_acquire)) {
        return *slot;
      }
    }
    auto* slot = new Slot;  // taken from the start
    slot->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(slot->next, slot, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    return *slot;
  }

  static void give(Slot& slot) noexcept { slot.taken.store(false, std::memory_order_release); }

 private:
  std::atomic<Slot*> head_{nullptr};
};

RenderFfts& render_ffts() {
  static RenderFfts& ffts = *new RenderFfts;
  return ffts;
}

// One render's hold on a transform.
class HeldFft {
 public:
  HeldFft() : slot_(render_ffts().take()) {}
  HeldFft(const HeldFft&) = delete;
  HeldFft& operator=(const HeldFft&) = delete;
  ~HeldFft() { RenderFfts::give(slot_); }
  RenderFft& operator*() const { return slot_.fft; }

 private:
  RenderFfts::Slot& slot_;
};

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

#if defined(__x86_64__) || defined(__i386__)
// Eight values of one part from two loads of four complex values each, picked by one
// two-source permutation.
template <bool Imag>
__attribute__((target("avx512f"))) void add_windowed_part_avx512(double* __restrict acc,
                                                                 const double* __restrict z,
                                                                 const double* __restrict w) {
  const __m512i pick = Imag ? _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1)
                            : _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  for (std::size_t n = 0; n < kHop; n += 8) {
    const __m512d x =
        _mm512_permutex2var_pd(_mm512_loadu_pd(z + 2 * n), pick, _mm512_loadu_pd(z + 2 * n + 8));
    const __m512d sum =
        _mm512_add_pd(_mm512_loadu_pd(acc + n), _mm512_mul_pd(x, _mm512_loadu_pd(w + n)));
    _mm512_storeu_pd(acc + n, sum);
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
    if (__builtin_cpu_supports("avx512f") != 0) {
      return {&add_windowed_part_avx512<false>, &add_windowed_part_avx512<true>};
    }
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
  // A signal that already holds m samples (an earlier strike's, as a note-preparing thread
  // keeps them) is overwritten in place; a shorter one grows by appending each final quarter,
  // so fresh storage is written once rather than cleared first.
  OverlapAdd(std::vector<float>& out, std::size_t m, std::size_t plain, const double* gains)
      : out_(out), m_(m), plain_(plain), gains_(gains), in_place_(out.size() >= m) {
    if (in_place_) {
      out_.resize(m);
    } else {
      out_.clear();
      out_.reserve(m);
    }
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
    alignas(64) std::array<float, kHop> staged;
    float* const out = in_place_ ? out_.data() + from : staged.data();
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
    if (!in_place_) out_.insert(out_.end(), out, out + (to - from));
    std::fill(quarter, quarter + kHop, 0.0);
  }

 private:
  static constexpr std::size_t kQuarters = kFftSize / kHop;
  std::vector<float>& out_;
  std::size_t m_;
  std::size_t plain_;
  const double* gains_;
  bool in_place_;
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

// A pair's two frames (each a frame's bins in banded order) joined into the pair's whole
// spectrum z: bin k is A + iB (A the earlier frame's bin, B the later's) and bin n - k its
// mirror conj(A) + i conj(B). The end bin n/2 keeps only the real parts, as a real inverse
// transform reads it; bin 0 is in no band and stays 0. `banded[i]` is the bin of position i.
void join_frames_portable(double* __restrict z, const double* __restrict earlier,
                          const double* __restrict later, const std::uint16_t* banded,
                          std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < count; ++i) {
    const std::size_t k = banded[i];
    const double ar = earlier[2 * i], ai = earlier[2 * i + 1];
    const double br = later[2 * i], bi = later[2 * i + 1];
    if (k == kBins - 1) {
      z[2 * k] = ar;
      z[2 * k + 1] = br;
      continue;
    }
    z[2 * k] = ar - bi;
    z[2 * k + 1] = ai + br;
    z[2 * (kFftSize - k)] = ar + bi;
    z[2 * (kFftSize - k) + 1] = br - ai;
  }
}

// The banded bins fall in runs of consecutive positions that share a band, and so an
// amplitude; a sounding run takes the next draws of each stream, one per bin.
struct Run {
  std::uint16_t start;
  std::uint16_t length;
  std::uint16_t band;
};

// What one frame's bins are made from.
struct FrameInputs {
  const Run* runs;
  std::size_t run_count;
  const double* amplitude;            // [band]: above 0 where the band sounds
  const std::uint32_t* first_draws;   // the sounding runs' draws, in order
  const std::uint32_t* second_draws;  // null for one signal
  const double* weight;               // [position]: the spread weight
  const double* phase;                // the table as interleaved pairs
  const bool* unit;
  const double* magnitude;
  // From this position on every spread weight is exactly 1.
  std::size_t full_from;
};

// The second signal's bins at positions [from, to) of a sounding run of amplitude a, whose
// draws for position i are d1[i], d2[i] (pointers shifted to the run's first draw).
void second_bins_portable(double* __restrict second, const FrameInputs& in, double a,
                          const std::uint32_t* d1, const std::uint32_t* d2, std::size_t from,
                          std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const std::size_t p1 = d1[i];
    const std::size_t p2 = d2[i];
    const Pair u1 = load_pair(in.phase + 2 * p1);
    const Pair u2 = load_pair(in.phase + 2 * p2);
    const double w = in.weight[i];
    Pair v;
    double length;
    if (w == 1.0) {
      v = u2;
      length = in.unit[p2] ? 1.0 : in.magnitude[p2];
    } else {
      v = add(mul(splat(w), u2), mul(splat(1.0 - w), u1));
      length = pmath::hypot(first_of(v), second_of(v));
    }
    Pair bin = mul(splat(a), v);
    // Nearly every table phase has length exactly 1, and dividing by 1 changes nothing.
    if (length != 1.0) bin = div(bin, splat(std::max(length, 1e-9)));
    store_pair(second + 2 * i, bin);
  }
}

// The second signal's bins below full spread, in the sounding runs: where a bin mixes the two
// phases, the lengths of all such bins of the frame are found in one batch.
void mixed_bins(double* __restrict second, const FrameInputs& in) {
  std::array<double, kBins> re, im, length, scale;
  std::array<std::uint16_t, kBins> at;
  std::size_t mixed = 0;
  std::size_t j = 0;
  for (std::size_t r = 0; r < in.run_count && in.runs[r].start < in.full_from; ++r) {
    const Run run = in.runs[r];
    const double a = in.amplitude[run.band];
    if (!(a > 0.0)) continue;
    const std::size_t from = run.start;
    const std::size_t to = std::min(std::size_t{run.start} + run.length, in.full_from);
    const std::uint32_t* d1 = in.first_draws + j - from;
    const std::uint32_t* d2 = in.second_draws + j - from;
    for (std::size_t i = from; i < to; ++i) {
      const double w = in.weight[i];
      if (w == 1.0) {
        second_bins_portable(second, in, a, d1, d2, i, i + 1);
        continue;
      }
      const Pair u1 = load_pair(in.phase + 2 * d1[i]);
      const Pair u2 = load_pair(in.phase + 2 * d2[i]);
      const Pair v = add(mul(splat(w), u2), mul(splat(1.0 - w), u1));
      re[mixed] = first_of(v);
      im[mixed] = second_of(v);
      scale[mixed] = a;
      at[mixed] = static_cast<std::uint16_t>(i);
      ++mixed;
    }
    j += run.length;
  }
  pmath::hypot(std::span<const double>(re.data(), mixed), std::span<const double>(im.data(), mixed),
               std::span<double>(length.data(), mixed));
  for (std::size_t t = 0; t < mixed; ++t) {
    const double v[2] = {re[t], im[t]};
    Pair bin = mul(splat(scale[t]), load_pair(v));
    if (length[t] != 1.0) bin = div(bin, splat(std::max(length[t], 1e-9)));
    store_pair(second + 2 * at[t], bin);
  }
}

// Each bin is computed as one pair of doubles, straight from the phase table; the lane products
// are the scalar ones, bit for bit. A silent run's bins are 0.
void fill_bins_portable(double* __restrict first, double* __restrict second,
                        const FrameInputs& in) {
  std::size_t j = 0;
  for (std::size_t r = 0; r < in.run_count; ++r) {
    const Run run = in.runs[r];
    const double a = in.amplitude[run.band];
    const std::size_t from = run.start, to = std::size_t{run.start} + run.length;
    if (!(a > 0.0)) {
      std::fill(first + 2 * from, first + 2 * to, 0.0);
      if (in.second_draws != nullptr) std::fill(second + 2 * from, second + 2 * to, 0.0);
      continue;
    }
    const std::uint32_t* d1 = in.first_draws + j - from;
    for (std::size_t i = from; i < to; ++i) {
      store_pair(first + 2 * i, mul(splat(a), load_pair(in.phase + 2 * d1[i])));
    }
    if (in.second_draws != nullptr) {
      second_bins_portable(second, in, a, d1, in.second_draws + j - from,
                           std::clamp(in.full_from, from, to), to);
    }
    j += run.length;
  }
  if (in.second_draws != nullptr) mixed_bins(second, in);
}

// The amplitude of each sounding band b = loud[i] from its power: the same operations in the
// same order however many lanes wide.
void amplitudes_portable(const std::size_t* loud, const double* power, std::size_t count,
                         double level, const double* band_gain, const double* band_bins,
                         double* amplitude) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t b = loud[i];
    const double gain = band_gain[b];
    amplitude[b] = std::sqrt(power[i] / 3.0 * level * level * gain * gain / band_bins[b]);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// a * u for two bins of one run (table phases u0, u1).
__attribute__((target("avx2"), always_inline)) inline __m256d two_bins_avx2(__m256d a,
                                                                            const double* u0,
                                                                            const double* u1) {
  const __m256d u =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(u0)), _mm_loadu_pd(u1), 1);
  return _mm256_mul_pd(a, u);
}

// Two bins at a time: the same products.
__attribute__((target("avx2"))) void fill_bins_avx2(double* __restrict first,
                                                    double* __restrict second,
                                                    const FrameInputs& in) {
  const double* __restrict phase = in.phase;
  const bool* __restrict unit = in.unit;
  const double* __restrict magnitude = in.magnitude;
  const bool two = in.second_draws != nullptr;
  std::size_t j = 0;
  for (std::size_t r = 0; r < in.run_count; ++r) {
    const Run run = in.runs[r];
    const double a = in.amplitude[run.band];
    const std::size_t from = run.start, to = std::size_t{run.start} + run.length;
    if (!(a > 0.0)) {
      std::fill(first + 2 * from, first + 2 * to, 0.0);
      if (two) std::fill(second + 2 * from, second + 2 * to, 0.0);
      continue;
    }
    const __m256d scale = _mm256_set1_pd(a);
    const std::uint32_t* __restrict d1 = in.first_draws + j - from;
    // Below full spread the second signal's bins mix the two phases (made apart); from there
    // on they take the second's, and both signals are made in one pass.
    const std::size_t both = two ? std::clamp(in.full_from, from, to) : to;
    std::size_t i = from;
    for (; i + 2 <= both; i += 2) {
      _mm256_storeu_pd(first + 2 * i,
                       two_bins_avx2(scale, phase + 2 * d1[i], phase + 2 * d1[i + 1]));
    }
    if (i < both) {
      store_pair(first + 2 * i, mul(splat(a), load_pair(phase + 2 * d1[i])));
      ++i;
    }
    if (two) {
      const std::uint32_t* __restrict d2 = in.second_draws + j - from;
      for (; i + 2 <= to; i += 2) {
        const std::size_t p0 = d2[i], p1 = d2[i + 1];
        _mm256_storeu_pd(first + 2 * i,
                         two_bins_avx2(scale, phase + 2 * d1[i], phase + 2 * d1[i + 1]));
        _mm256_storeu_pd(second + 2 * i, two_bins_avx2(scale, phase + 2 * p0, phase + 2 * p1));
        if (!unit[p0] || !unit[p1]) second_bins_portable(second, in, a, d1, d2, i, i + 2);
      }
      if (i < to) {
        store_pair(first + 2 * i, mul(splat(a), load_pair(phase + 2 * d1[i])));
        // A table phase whose length is not exactly 1 is divided by it.
        const std::size_t p2 = d2[i];
        Pair bin = mul(splat(a), load_pair(phase + 2 * p2));
        if (!unit[p2]) bin = div(bin, splat(std::max(magnitude[p2], 1e-9)));
        store_pair(second + 2 * i, bin);
      }
    }
    j += run.length;
  }
  if (two) mixed_bins(second, in);
}

__attribute__((target("avx2"))) void amplitudes_avx2(const std::size_t* loud, const double* power,
                                                     std::size_t count, double level,
                                                     const double* band_gain,
                                                     const double* band_bins, double* amplitude) {
  const __m256d lv = _mm256_set1_pd(level);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d gain = _mm256_set_pd(band_gain[loud[i + 3]], band_gain[loud[i + 2]],
                                       band_gain[loud[i + 1]], band_gain[loud[i]]);
    const __m256d bins = _mm256_set_pd(band_bins[loud[i + 3]], band_bins[loud[i + 2]],
                                       band_bins[loud[i + 1]], band_bins[loud[i]]);
    __m256d x = _mm256_div_pd(_mm256_loadu_pd(power + i), _mm256_set1_pd(3.0));
    x = _mm256_mul_pd(_mm256_mul_pd(x, lv), lv);
    x = _mm256_mul_pd(_mm256_mul_pd(x, gain), gain);
    double out[4];
    _mm256_storeu_pd(out, _mm256_sqrt_pd(_mm256_div_pd(x, bins)));
    for (std::size_t lane = 0; lane < 4; ++lane) amplitude[loud[i + lane]] = out[lane];
  }
  amplitudes_portable(loud + i, power + i, count - i, level, band_gain, band_bins, amplitude);
}

// Two bins at a time where the bins of positions from..count are consecutive, below the end
// bin: the same sums and differences as the scalar form.
__attribute__((target("avx2"))) void join_frames_avx2(double* __restrict z,
                                                      const double* __restrict earlier,
                                                      const double* __restrict later,
                                                      const std::uint16_t* banded,
                                                      std::size_t count) {
  std::size_t i = 0;
  if (count > 0 && std::size_t{banded[count - 1]} - banded[0] == count - 1) {
    const std::size_t k0 = banded[0];
    for (; i + 2 <= count && k0 + i + 1 < kBins - 1; i += 2) {
      const std::size_t k = k0 + i;
      const __m256d e = _mm256_loadu_pd(earlier + 2 * i);
      const __m256d l = _mm256_permute_pd(_mm256_loadu_pd(later + 2 * i), 0x5);  // (bi, br)
      const __m256d up = _mm256_addsub_pd(e, l);  // (ar - bi, ai + br)
      const __m256d down = _mm256_blend_pd(_mm256_add_pd(e, l), _mm256_sub_pd(l, e), 0xA);
      _mm256_storeu_pd(z + 2 * k, up);
      _mm256_storeu_pd(z + 2 * (kFftSize - k - 1), _mm256_permute2f128_pd(down, down, 1));
    }
  }
  join_frames_portable(z, earlier, later, banded, i, count);
}
#endif

using FillBins = void (*)(double* __restrict, double* __restrict, const FrameInputs&);
using JoinFrames = void (*)(double* __restrict, const double* __restrict, const double* __restrict,
                            const std::uint16_t*, std::size_t);

void join_frames_all_portable(double* __restrict z, const double* __restrict earlier,
                              const double* __restrict later, const std::uint16_t* banded,
                              std::size_t count) {
  join_frames_portable(z, earlier, later, banded, 0, count);
}

using Amplitudes = void (*)(const std::size_t*, const double*, std::size_t, double, const double*,
                            const double*, double*);

struct BinKernels {
  FillBins fill;
  JoinFrames join;
  Amplitudes amplitudes;
};

const BinKernels& bin_kernels() {
  static const BinKernels kernels = []() -> BinKernels {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") != 0) {
      return {&fill_bins_avx2, &join_frames_avx2, &amplitudes_avx2};
    }
#endif
    return {&fill_bins_portable, &join_frames_all_portable, &amplitudes_portable};
  }();
  return kernels;
}

// The phase table's index of each of `count` draws of one stream, in order: a draw's top 12
// bits. The k-th draw of a stream mixes its state advanced k steps, so draws need not wait for
// one another: the wide form makes eight at once and gives the same indices.
void draw_phases_portable(std::uint64_t& state, std::size_t count, std::uint32_t* out) {
  Rng stream = Rng::from_state(state);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint32_t>(stream.next() >> 52);
  state = stream.state();
}

#if defined(__x86_64__) || defined(__i386__)
// The top 12 bits of a draw are those of its state after the second multiplication: the final
// shift's bits start 31 places lower. Writes whole groups of eight (`out` has room for them).
__attribute__((target("avx512f,avx512dq"))) void draw_phases_avx512(std::uint64_t& state,
                                                                    std::size_t count,
                                                                    std::uint32_t* out) {
  constexpr std::uint64_t g = Rng::kGolden;
  __m512i s = _mm512_add_epi64(
      _mm512_set1_epi64(static_cast<long long>(state)),
      _mm512_set_epi64(static_cast<long long>(8 * g), static_cast<long long>(7 * g),
                       static_cast<long long>(6 * g), static_cast<long long>(5 * g),
                       static_cast<long long>(4 * g), static_cast<long long>(3 * g),
                       static_cast<long long>(2 * g), static_cast<long long>(g)));
  const __m512i step = _mm512_set1_epi64(static_cast<long long>(8 * g));
  const __m512i m1 = _mm512_set1_epi64(static_cast<long long>(0xbf58476d1ce4e5b9ULL));
  const __m512i m2 = _mm512_set1_epi64(static_cast<long long>(0x94d049bb133111ebULL));
  const __mmask8 all = 0xFF;
  for (std::size_t i = 0; i < count; i += 8) {
    // The masked forms (every lane kept) spare the compiler's warning about the plain forms'
    // undefined fill.
    __m512i z = _mm512_xor_si512(s, _mm512_maskz_srli_epi64(all, s, 30));
    z = _mm512_mullo_epi64(z, m1);
    z = _mm512_xor_si512(z, _mm512_maskz_srli_epi64(all, z, 27));
    z = _mm512_mullo_epi64(z, m2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm512_maskz_cvtepi64_epi32(all, _mm512_maskz_srli_epi64(all, z, 52)));
    s = _mm512_add_epi64(s, step);
  }
  state += count * g;
}
#endif

using DrawPhases = void (*)(std::uint64_t&, std::size_t, std::uint32_t*);

DrawPhases draw_phases_kernel() {
  static const DrawPhases kernel = []() -> DrawPhases {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0) {
      return &draw_phases_avx512;
    }
#endif
    return &draw_phases_portable;
  }();
  return kernel;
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
  const HeldFft held;
  RenderFft& fft = *held;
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
  std::uint64_t first_state = seed ^ kFirstStream;
  std::uint64_t second_state = seed ^ kSecondStream;
  std::vector<double> amplitude(band_count);
  std::vector<std::size_t> loud(band_count);  // the bands that sound in a frame
  std::vector<double> exponent(band_count);   // their powers of 10, in the same order
  std::vector<double> power(band_count);
  std::vector<double> band_bins(band_count);  // a band's bins, counted as its amplitude wants
  for (std::size_t b = 0; b < band_count; ++b) {
    band_bins[b] = 2.0 * static_cast<double>(bins_in_band[b]) * 1.5;
  }
  // The banded bins' runs and spread weights, in banded order.
  std::array<Run, kBins> runs;
  std::size_t run_count = 0;
  std::array<double, kBins> banded_weight;
  for (std::size_t i = 0; i < banded_count; ++i) {
    const auto band = static_cast<std::uint16_t>(bin_band[banded[i]]);
    if (run_count == 0 || runs[run_count - 1].band != band) {
      runs[run_count++] = {static_cast<std::uint16_t>(i), 0, band};
    }
    ++runs[run_count - 1].length;
    banded_weight[i] = spread_weight[banded[i]];
  }
  const double* phase = reinterpret_cast<const double*>(tables.phase.data());
  const std::size_t signals = second_sum ? 2 : 1;
  const DrawPhases draw_phases = draw_phases_kernel();
  const BinKernels& kernels = bin_kernels();
  std::size_t full_from = banded_count;
  while (full_from > 0 && banded_weight[full_from - 1] == 1.0) --full_from;

  // Bins outside every band stay 0 in the whole spectra for the whole render.
  for (auto& signal : fft.whole) std::fill(signal.begin(), signal.end(), std::complex<double>{});
  double* const wholes[2] = {reinterpret_cast<double*>(fft.whole[0].data()),
                             reinterpret_cast<double*>(fft.whole[1].data())};

  // Fills one frame's bins (`place`: 0 the earlier of its pair, 1 the later) in banded order,
  // 0 where silent; says whether it sounds.
  const auto fill_frame = [&](std::size_t frame, std::size_t place) {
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
    kernels.amplitudes(loud.data(), power.data(), loud_count, level, band_gain.data(),
                       band_bins.data(), amplitude.data());

    // Each sounding bin takes the next draw of each stream, in banded order: the draws are
    // made for the whole frame first.
    std::size_t drawn = 0;
    for (std::size_t r = 0; r < run_count; ++r) {
      drawn += amplitude[runs[r].band] > 0.0 ? runs[r].length : 0;
    }
    std::uint32_t* const first_draws = fft.draws[0].data();
    std::uint32_t* const second_draws = fft.draws[1].data();
    if (drawn > 0) {
      draw_phases(first_state, drawn, first_draws);
      if (signals == 2) draw_phases(second_state, drawn, second_draws);
    }
    kernels.fill(fft.frame_bins[0][place].data(), fft.frame_bins[1][place].data(),
                 {runs.data(), run_count, amplitude.data(), first_draws,
                  signals == 2 ? second_draws : nullptr, banded_weight.data(), phase,
                  tables.unit.data(), tables.magnitude.data(), full_from});
    return loud_count > 0;
  };

  // A frame that starts at or past sample M only reaches samples the signals do not keep, and
  // no frame follows it whose random draws it would shift. A frame that does not sound adds
  // nothing and draws nothing; an odd last frame pairs with silence.
  const std::size_t kept_frames = std::min(frames, (m + kHop - 1) / kHop);
  for (std::size_t frame = 0; frame < kept_frames; frame += 2) {
    const std::size_t in_pair = std::min<std::size_t>(2, kept_frames - frame);
    std::array<bool, 2> sounding{};
    sounding[0] = fill_frame(frame, 0);
    if (in_pair == 2) {
      sounding[1] = fill_frame(frame + 1, 1);
    } else {
      for (std::size_t s = 0; s < signals; ++s) {
        std::fill_n(fft.frame_bins[s][1].data(), 2 * banded_count, 0.0);
      }
    }
    if (sounding[0] || sounding[1]) {
      for (std::size_t s = 0; s < signals; ++s) {
        kernels.join(wholes[s], fft.frame_bins[s][0].data(), fft.frame_bins[s][1].data(),
                     banded.data(), banded_count);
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
