// A real transform in both precisions finds the tone's bin.
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <numbers>

// FFTW names each precision apart, so the caller passes in its types and functions and one body
// tests both.
template <typename Real, typename Complex, typename Plan, typename Make, typename Run, typename Kill>
int peak(Make make, Run run, Kill kill) {
  constexpr int n = 1024;
  Real in[n];
  // A real input of 1024 samples has 513 distinct bins, 0 to n / 2.
  Complex out[n / 2 + 1];
  Plan plan = make(n, in, out, FFTW_ESTIMATE);
  // Filled after planning, since planners other than FFTW_ESTIMATE overwrite the arrays. The tone
  // makes 37 whole cycles, so its energy falls in bin 37.
  for (int i = 0; i < n; ++i) in[i] = Real(std::cos(2 * std::numbers::pi * 37 * i / n));
  run(plan);
  kill(plan);
  int best = 0;
  for (int k = 1; k <= n / 2; ++k)
    if (std::hypot(out[k][0], out[k][1]) > std::hypot(out[best][0], out[best][1])) best = k;
  return best;
}

int main() {
  int d = peak<double, fftw_complex, fftw_plan>(fftw_plan_dft_r2c_1d, fftw_execute, fftw_destroy_plan);
  int f = peak<float, fftwf_complex, fftwf_plan>(fftwf_plan_dft_r2c_1d, fftwf_execute, fftwf_destroy_plan);
  if (d != 37 || f != 37) return 1;
  std::printf("%s / %s: the tone in bin %d\n", fftw_version, fftwf_version, d);
}
