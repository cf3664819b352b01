// FFTW plans for the whole engine. Planning is not thread-safe in FFTW, so every plan is made
// under one process-wide lock; executing a plan is free of locks and allocation.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace melvark {

// Held while creating or destroying any FFTW plan.
std::mutex& fftw_planner_mutex();

// Memory aligned as FFTW's SIMD code wants it; plans are executed on such buffers only.
template <typename T>
struct FftwAllocator {
  using value_type = T;
  FftwAllocator() = default;
  template <typename U>
  FftwAllocator(const FftwAllocator<U>&) {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t) noexcept;
  template <typename U>
  bool operator==(const FftwAllocator<U>&) const { return true; }
};

template <typename T>
using AlignedVec = std::vector<T, FftwAllocator<T>>;

void* fftw_aligned_alloc(std::size_t bytes);
void fftw_aligned_free(void* p) noexcept;

template <typename T>
T* FftwAllocator<T>::allocate(std::size_t n) {
  void* p = fftw_aligned_alloc(n * sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}
template <typename T>
void FftwAllocator<T>::deallocate(T* p, std::size_t) noexcept {
  fftw_aligned_free(p);
}

// An n-point real transform pair (n any size), planned with FFTW_ESTIMATE so that results
// repeat from run to run. Forward: n reals -> n/2+1 complex. Inverse: unnormalised (scaled by n);
// it overwrites its input. Both arrays must come from AlignedVec.
template <typename Real>
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  // False when FFTW could not plan this size; executing such a transform is a programming error.
  bool valid() const { return forward_plan_ != nullptr && inverse_plan_ != nullptr; }
  void forward(const Real* in, std::complex<Real>* out) const;
  void inverse(std::complex<Real>* in, Real* out) const;

 private:
  std::size_t n_;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
};

extern template class RealFft<double>;
extern template class RealFft<float>;

// An n-point complex inverse transform of doubles, out of place (FFTW's fastest form here, and
// planned with FFTW_ESTIMATE like RealFft): out[j] = sum over k of in[k] e^(+2 pi i jk / n),
// unscaled. Two real signals of one length come from one such transform of X1 + iX2 (their
// Hermitian spectra), in about the time of one real inverse transform. Both arrays from
// AlignedVec.
class ComplexInverseFft {
 public:
  explicit ComplexInverseFft(std::size_t n);
  ~ComplexInverseFft();
  ComplexInverseFft(const ComplexInverseFft&) = delete;
  ComplexInverseFft& operator=(const ComplexInverseFft&) = delete;

  std::size_t size() const { return n_; }
  bool valid() const { return plan_ != nullptr; }
  // `in` and `out` must not overlap; `in` is left as it was.
  void inverse(const std::complex<double>* in, std::complex<double>* out) const;

 private:
  std::size_t n_;
  void* plan_ = nullptr;
};

// One transform pair per size, planned on first request and kept until the process ends, so
// that rebuilding a convolver or an engine never plans again. FFTW executes a plan from several
// threads at once safely, so the pair may be shared freely.
template <typename Real>
const RealFft<Real>& shared_real_fft(std::size_t n);

extern template const RealFft<double>& shared_real_fft<double>(std::size_t);
extern template const RealFft<float>& shared_real_fft<float>(std::size_t);

}  // namespace melvark
