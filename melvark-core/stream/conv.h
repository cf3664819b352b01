// Zero-latency convolution of one mono float stream with one fixed float impulse response,
// uniformly partitioned (overlap-save, partitions of one block B, transforms of 2B points).
//
// A convolver runs in block mode (`process`, exactly B samples a call) or piece mode
// (`process_chunk`, 0 to B samples a call) and keeps to one mode for its whole life. Piece mode
// applies the first S = 128 taps in the time domain so that pieces of any length come out
// without latency, the rest of the first block of taps in partitions of S samples (transforms of
// 2S points at the end of every S samples), and spreads the other partitions' products over the
// samples of a block.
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

#include "melvark-core/signal/fft.h"

namespace melvark {

// The complex multiply-accumulate and the direct part's sums come in two builds that give the
// same bits; the best one for this processor is chosen once per process.
enum class ConvKernel { kPortable, kAvx2 };

// kAvx2 when the processor has AVX2 (tested once and remembered), else kPortable.
ConvKernel conv_best_kernel();

// acc[k] += a[j][k] * b[j][k] for k < n and j = 0 to count - 1 in that order, on split spectra
// (real parts at p[k], imaginary parts at p[im + k]): real part acc.re + (a.re*b.re - a.im*b.im),
// imaginary part acc.im + (a.re*b.im + a.im*b.re), each product rounded on its own (no fused
// multiply-add). Several products share one pass over the accumulator; the result is that of
// one call per product.
void mac_portable(float* acc, const float* const* a, const float* const* b, std::size_t count,
                  std::size_t n, std::size_t im);
// The same on eight bins per 256-bit step; callable only when the processor has AVX2.
void mac_avx2(float* acc, const float* const* a, const float* const* b, std::size_t count,
              std::size_t n, std::size_t im);

// y[m] = sum over j < taps of h[j] * x[m - j] for m < n, each output summed over j in order
// from 0, every product rounded on its own; x must be readable from x - (taps - 1) on. Both builds
// give the same bits.
void fir_portable(float* y, const float* x, const float* h, std::size_t taps, std::size_t n);
void fir_avx2(float* y, const float* x, const float* h, std::size_t taps, std::size_t n);
// The same sixteen outputs a step, the same bits again; callable only with AVX-512F, which the
// AVX2 kernel choice uses for this sum when the processor has it.
void fir_avx512(float* y, const float* x, const float* h, std::size_t taps, std::size_t n);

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
  // Taps applied in the time domain in piece mode: fewer cost less per sample, more cost fewer
  // transforms; at 128 the two are about even.
  static constexpr std::size_t kDirectFrames = 128;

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
  class MacBatch;
  using Cx = std::complex<float>;

  float* part(std::size_t i) { return parts_.data() + 2 * i * stride_; }
  float* slot(std::size_t r) { return ring_.data() + 2 * r * stride_; }
  void take_in(const float* src, bool silent);
  void add(std::size_t partition, std::size_t ring_slot);
  void add(MacBatch& batch, std::size_t partition, std::size_t ring_slot);
  // Inverse-transforms the accumulator and writes the scaled second half to `out` (B samples).
  void inverse_to(float* out);
  void block_end();
  void spread_until(std::size_t target);
  float* short_part(std::size_t q) { return short_parts_.data() + 2 * q * short_stride_; }
  float* short_slot(std::size_t r) { return short_ring_.data() + 2 * r * short_stride_; }
  // At the end of each S-sample stretch of piece mode: the short partitions' part of the next.
  void short_step();

  const RealFft<float>* fft_;  // 2B points, shared process-wide
  std::size_t block_;          // B
  std::size_t parts_count_;    // P
  // Stored spectra are split, all real parts then all imaginary parts, each half `stride_`
  // floats (B+1 rounded up to keep every half aligned).
  std::size_t stride_;
  AlignedVec<float> parts_;          // P partition spectra
  AlignedVec<float> ring_;           // P input-window spectra
  AlignedVec<float> previous_;       // B
  AlignedVec<float> time_;           // 2B
  AlignedVec<Cx> spectrum_;          // B+1 bins, interleaved as the transforms want them
  AlignedVec<float> acc_;            // one split spectrum
  std::vector<std::uint8_t> zero_marks_;  // P, 1 = slot all zero
  std::size_t ring_pos_ = 0;
  std::size_t countdown_ = 0;
  std::size_t spread_ = 0;
  std::unique_ptr<Late> late_;
  bool previous_silent_ = true;
  bool acc_holds_ = false;

  // Piece mode. The first block of taps is split: taps 0 to S-1 are applied in the time domain
  // (the direct part), taps S to B-1 in partitions of S samples with 2S-point transforms, done
  // at the end of every S samples (the short partitions). Blocks whose length S does not divide
  // keep all B taps in the direct part.
  std::size_t direct_;                   // S
  AlignedVec<float> head_;               // S: response samples 0 to S-1
  AlignedVec<float> line_;               // S + B: the S samples before the block, then the block
  AlignedVec<float> next_part_;          // B: partitions 1 to P-1's part of the block played
  const RealFft<float>* short_fft_ = nullptr;  // 2S points
  std::size_t short_count_ = 0;          // short partitions holding response samples
  std::size_t short_stride_ = 0;
  AlignedVec<float> short_parts_;
  AlignedVec<float> short_ring_;
  AlignedVec<float> short_acc_;
  AlignedVec<Cx> short_spectrum_;
  AlignedVec<float> short_time_;         // 2S
  AlignedVec<float> short_next_;         // S: the short partitions' part of the stretch played
  std::vector<std::uint8_t> short_marks_;
  std::size_t short_pos_ = 0;
  std::size_t short_countdown_ = 0;
  std::size_t silent_run_;  // trailing exact zeros of the input, at most B
  std::size_t fill_ = 0;
  bool short_previous_silent_ = true;
  bool short_next_zero_ = true;
  bool next_zero_ = true;
  ConvKernel kernel_;
  ConvWork work_;
};

}  // namespace melvark
