#include "melvark-core/signal/fft.h"

#include <map>
#include <type_traits>

#include <fftw3.h>

namespace melvark {

// The sine and cosine FFTW's twiddle factors are computed with (platform/fft_sincos_*.cpp).
extern const char fft_sincos_linked;
namespace {
[[gnu::used]] const char* const keep_fft_sincos = &fft_sincos_linked;
}

std::mutex& fftw_planner_mutex() {
  // Never destroyed: transforms that live until the program ends (the shared ones, others held
  // by statics) take it as they go at exit, in whatever order the statics go.
  static std::mutex& m = *new std::mutex;
  return m;
}

void* fftw_aligned_alloc(std::size_t bytes) { return fftw_malloc(bytes == 0 ? 1 : bytes); }
void fftw_aligned_free(void* p) noexcept { fftw_free(p); }

template <typename Real>
RealFft<Real>::RealFft(std::size_t n) : n_(n) {
  AlignedVec<Real> re(n);
  AlignedVec<std::complex<Real>> cx(n / 2 + 1);
  const int len = static_cast<int>(n);
  std::lock_guard lock(fftw_planner_mutex());
  if constexpr (std::is_same_v<Real, double>) {
    auto* c = reinterpret_cast<fftw_complex*>(cx.data());
    forward_plan_ = fftw_plan_dft_r2c_1d(len, re.data(), c, FFTW_ESTIMATE);
    inverse_plan_ = fftw_plan_dft_c2r_1d(len, c, re.data(), FFTW_ESTIMATE);
  } else {
    auto* c = reinterpret_cast<fftwf_complex*>(cx.data());
    forward_plan_ = fftwf_plan_dft_r2c_1d(len, re.data(), c, FFTW_ESTIMATE);
    inverse_plan_ = fftwf_plan_dft_c2r_1d(len, c, re.data(), FFTW_ESTIMATE);
  }
}

template <typename Real>
RealFft<Real>::~RealFft() {
  std::lock_guard lock(fftw_planner_mutex());
  if constexpr (std::is_same_v<Real, double>) {
    fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
    fftw_destroy_plan(static_cast<fftw_plan>(inverse_plan_));
  } else {
    fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
    fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
  }
}

template <typename Real>
void RealFft<Real>::forward(const Real* in, std::complex<Real>* out) const {
  // FFTW's r2c does not write its input; the const_cast only satisfies its signature.
  if constexpr (std::is_same_v<Real, double>) {
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_plan_), const_cast<double*>(in),
                         reinterpret_cast<fftw_complex*>(out));
  } else {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_plan_), const_cast<float*>(in),
                          reinterpret_cast<fftwf_complex*>(out));
  }
}

template <typename Real>
void RealFft<Real>::inverse(std::complex<Real>* in, Real* out) const {
  if constexpr (std::is_same_v<Real, double>) {
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_plan_),
                         reinterpret_cast<fftw_complex*>(in), out);
  } else {
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_plan_),
                          reinterpret_cast<fftwf_complex*>(in), out);
  }
}

template class RealFft<double>;
template class RealFft<float>;

ComplexInverseFft::ComplexInverseFft(std::size_t n) : n_(n) {
  AlignedVec<std::complex<double>> in(n);
  AlignedVec<std::complex<double>> out(n);
  std::lock_guard lock(fftw_planner_mutex());
  plan_ =
      fftw_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(in.data()),
                       reinterpret_cast<fftw_complex*>(out.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
}

ComplexInverseFft::~ComplexInverseFft() {
  std::lock_guard lock(fftw_planner_mutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

void ComplexInverseFft::inverse(const std::complex<double>* in, std::complex<double>* out) const {
  // An out-of-place complex plan does not write its input; the const_cast only satisfies
  // FFTW's signature.
  fftw_execute_dft(static_cast<fftw_plan>(plan_),
                   reinterpret_cast<fftw_complex*>(const_cast<std::complex<double>*>(in)),
                   reinterpret_cast<fftw_complex*>(out));
}

template <typename Real>
const RealFft<Real>& shared_real_fft(std::size_t n) {
  // The planner lock is made before the cache so that it outlives the cache's plans, whose
  // destructors take it at exit.
  fftw_planner_mutex();
  static std::mutex cache_mutex;
  static std::map<std::size_t, std::unique_ptr<RealFft<Real>>> cache;
  std::lock_guard lock(cache_mutex);
  auto& slot = cache[n];
  if (!slot) slot = std::make_unique<RealFft<Real>>(n);
  return *slot;
}

template const RealFft<double>& shared_real_fft<double>(std::size_t);
template const RealFft<float>& shared_real_fft<float>(std::size_t);

}  // namespace melvark
