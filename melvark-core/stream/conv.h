// Zero-latency convolution of one mono float stream with one fixed float impulse response,
// uniformly partitioned (overlap-save, partitions of one block B, transforms of 2B points).
//
// A convolver runs in block mode (`process`, exactly B samples a call) or piece mode
// (`process_chunk`, 0 to B samples a call) and keeps to one mode for its whole life. Piece mode
// applies the first partition in the time domain so that pieces of any length come out without
// latency, and spreads the other partitions' products over the samples of a block.
//
// Long responses may get a late stage (`with_late`): partitions of 8 blocks whose transform work
// is spread over an 8-block period, starting at a point set by a stage number so that the
// convolvers of one room do their heavy work at different moments.
//
// All memory is reserved at construction; `process`, `process_chunk` and `rest` never allocate.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "melvark-core/fft.h"

namespace melvark {

// The complex multiply-accumulate and the direct-part dot product come in two builds that give
// the same bits; the best one for this processor is chosen once per process.
enum class ConvKernel { kPortable, kAvx2 };

// kAvx2 when the processor has AVX2 (tested once and remembered), else kPortable.
ConvKernel conv_best_kernel();

// acc[k] += a[k] * b[k] for k < n, real part acc.re + (a.re*b.re - a.im*b.im), imaginary part
// acc.im + (a.re*b.im + a.im*b.re), each product rounded on its own (no fused multiply-add).
void mac_portable(std::complex<float>* acc, const std::complex<float>* a,
                  const std::complex<float>* b, std::size_t n);
// The same on four bins per 256-bit step; callable only when the processor has AVX2.
void mac_avx2(std::complex<float>* acc, const std::complex<float>* a,
              const std::complex<float>* b, std::size_t n);

// Sum of x[i]*y[i] in 32 interleaved partial sums (lane i mod 32) folded in a fixed order, then
// the last n mod 32 products added one by one; both builds give the same bits.
float dot_portable(const float* x, const float* y, std::size_t n);
float dot_avx2(const float* x, const float* y, std::size_t n);

// What a convolver has computed so far, for tests and measurements.
struct ConvWork {
  std::uint64_t transforms = 0;  // forward and inverse FFTs
  std::uint64_t products = 0;    // partition products (spectrum multiply-accumulates)
};

class Convolver {
 public:
  static constexpr std::size_t kLateFromBlocks = 24;   // responses this long get a late stage
  static constexpr std::size_t kHeadBlocks = 16;       // blocks of taps the head keeps
  static constexpr std::size_t kLatePeriodBlocks = 8;  // late partition length and period

  // A plain convolver; block_frames = 0 is a programming error that stops the program.
  Convolver(std::span<const float> response, std::size_t block_frames);
  // A plain convolver for responses under 24 blocks; otherwise a head over the first 16 blocks
  // owning a late stage for the rest, its work placed by `stage` (only stage mod 4 counts).
  static Convolver with_late(std::span<const float> response, std::size_t block_frames,
                             unsigned stage);

  Convolver(Convolver&&) noexcept;
  Convolver& operator=(Convolver&&) noexcept;
  ~Convolver();

  // Block mode: convolves exactly B samples of `in` into the first B samples of `out`
  // (overwritten). Both spans must hold at least B samples.
  void process(std::span<const float> in, std::span<float> out);
  // Piece mode: convolves in.size() <= B samples into the first in.size() samples of `out`
  // (overwritten); `out` must hold at least as many.
  void process_chunk(std::span<const float> in, std::span<float> out);
  // Forgets all sound: afterwards the output is that of a convolver only ever fed zeros.
  void rest();

  // True while any sound is still inside: a countdown running, recent non-zero input in piece
  // mode, a non-zero next-block part, or a late stage that is not idle.
  bool busy() const;

  std::size_t block_frames() const { return block_; }
  std::size_t partitions() const { return parts_count_; }
  bool has_late() const { return late_ != nullptr; }
  std::size_t late_partitions() const;
  ConvWork work() const;

  // Kernel used by this convolver; tests use it to compare the two builds. kAvx2 on a processor
  // without AVX2 is a programming error.
  ConvKernel kernel() const { return kernel_; }
  void set_kernel(ConvKernel kernel);

 private:
  class Late;
  using Cx = std::complex<float>;

  Cx* part(std::size_t i) { return parts_.data() + i * stride_; }
  Cx* slot(std::size_t r) { return ring_.data() + r * stride_; }
  void take_in(const float* src, bool silent);
  void add(std::size_t partition, std::size_t ring_slot);
  // Inverse-transforms the accumulator and writes the scaled second half to `out` (B samples).
  void inverse_to(float* out);
  void block_end();
  void spread_until(std::size_t target);

  const RealFft<float>* fft_;  // 2B points, shared process-wide
  std::size_t block_;          // B
  std::size_t parts_count_;    // P
  std::size_t stride_;         // bins per stored spectrum: B+1 rounded up to keep slots aligned
  AlignedVec<Cx> parts_;       // P partition spectra
  AlignedVec<Cx> ring_;        // P input-window spectra
  AlignedVec<float> previous_;       // B
  AlignedVec<float> time_;           // 2B
  AlignedVec<Cx> acc_;               // B+1 bins
  AlignedVec<float> head_reversed_;  // B: element j holds response sample B-1-j
  AlignedVec<float> history_;        // 2B: each sample stored at p and p+B
  AlignedVec<float> pending_;        // B
  AlignedVec<float> next_part_;      // B
  std::vector<std::uint8_t> zero_marks_;  // P, 1 = slot all zero
  std::size_t ring_pos_ = 0;
  std::size_t countdown_ = 0;
  std::size_t history_pos_ = 0;
  std::size_t silent_run_;
  std::size_t fill_ = 0;
  std::size_t spread_ = 0;
  std::unique_ptr<Late> late_;
  bool previous_silent_ = true;
  bool acc_holds_ = false;
  bool next_zero_ = true;
  ConvKernel kernel_;
  ConvWork work_;
};

}  // namespace melvark
