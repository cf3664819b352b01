#include "melvark-core/model/hammer.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include "melvark-core/base/portable_math.h"

namespace melvark::hammer {

namespace {

constexpr double kHalfPi = kPi / 2;
constexpr double kMaxStrike_s = 0.03;
// The hammer counts as gone once no force has acted for this long while it moves away.
constexpr double kLeftAfter_s = 0.002;
constexpr double kRefSpeed = 1.5;  // m/s at which the reference felt is calibrated
constexpr double kTension_n = 800;

// Per-mode arrays, structure of arrays, padded with silent modes to a multiple of four so the
// vector kernel never needs a tail. Padding modes have zero shape weight and stay at rest.
struct Modes {
  std::size_t count = 0;
  std::size_t padded = 0;
  std::vector<double> storage;
  double* phi = nullptr;    // shape weight at the strike point
  double* alpha = nullptr;  // decay rate, 1/s
  double* omega = nullptr;  // damped angular frequency, rad/s
  double* decay_step = nullptr;
  double* cos_step = nullptr;
  double* sin_step = nullptr;
  double* stiffness = nullptr;  // m_s * (omega^2 + alpha^2): force per unit static displacement
  double* x = nullptr;
  double* v = nullptr;

  explicit Modes(std::size_t n) : count(n), padded((n + 3) / 4 * 4), storage(9 * padded, 0.0) {
    double* p = storage.data();
    for (double** field : {&phi, &alpha, &omega, &decay_step, &cos_step, &sin_step, &stiffness,
                           &x, &v}) {
      *field = p;
      p += padded;
    }
    for (std::size_t i = count; i < padded; ++i) {
      omega[i] = 1;
      stiffness[i] = 1;
    }
  }
};

// One step of every mode under the force held for the step (the exact solution of a damped
// oscillator), then the string's displacement under the hammer from the new state, summed in mode
// order. Both kernels evaluate the same expressions in the same order.
double modes_step_portable(Modes& m, double force) {
  double s = 0;
  for (std::size_t n = 0; n < m.count; ++n) {
    const double a = m.alpha[n];
    const double w = m.omega[n];
    const double q = m.phi[n] * force / m.stiffness[n];
    const double e = m.x[n] - q;
    const double t = a * e + m.v[n];
    const double x = m.decay_step[n] * (m.cos_step[n] * e + m.sin_step[n] * t / w) + q;
    const double v = m.decay_step[n] * (m.cos_step[n] * m.v[n] - m.sin_step[n] * (w * e + a * t / w));
    m.x[n] = x;
    m.v[n] = v;
    s += m.phi[n] * x;
  }
  return s;
}

__attribute__((target("avx2"))) double modes_step_avx2(Modes& m, double force) {
  const __m256d f = _mm256_set1_pd(force);
  double s = 0;
  alignas(32) double lanes[4];
  for (std::size_t n = 0; n < m.padded; n += 4) {
    const __m256d a = _mm256_loadu_pd(m.alpha + n);
    const __m256d w = _mm256_loadu_pd(m.omega + n);
    const __m256d phi = _mm256_loadu_pd(m.phi + n);
    const __m256d ed = _mm256_loadu_pd(m.decay_step + n);
    const __m256d c = _mm256_loadu_pd(m.cos_step + n);
    const __m256d sn = _mm256_loadu_pd(m.sin_step + n);
    const __m256d x0 = _mm256_loadu_pd(m.x + n);
    const __m256d v0 = _mm256_loadu_pd(m.v + n);
    const __m256d q = _mm256_div_pd(_mm256_mul_pd(phi, f), _mm256_loadu_pd(m.stiffness + n));
    const __m256d e = _mm256_sub_pd(x0, q);
    const __m256d t = _mm256_add_pd(_mm256_mul_pd(a, e), v0);
    const __m256d x = _mm256_add_pd(
        _mm256_mul_pd(ed, _mm256_add_pd(_mm256_mul_pd(c, e),
                                        _mm256_div_pd(_mm256_mul_pd(sn, t), w))),
        q);
    const __m256d v = _mm256_mul_pd(
        ed, _mm256_sub_pd(_mm256_mul_pd(c, v0),
                          _mm256_mul_pd(sn, _mm256_add_pd(_mm256_mul_pd(w, e),
                                                          _mm256_div_pd(_mm256_mul_pd(a, t), w)))));
    _mm256_storeu_pd(m.x + n, x);
    _mm256_storeu_pd(m.v + n, v);
    _mm256_storeu_pd(lanes, _mm256_mul_pd(phi, x));
    const std::size_t live = std::min<std::size_t>(4, m.count - std::min(m.count, n));
    for (std::size_t i = 0; i < live; ++i) s += lanes[i];
  }
  return s;
}

// The contact integral depends on the key alone and costs 2000 powers, so each key's value is kept
// once made. Two threads may both make one; they store the same number.
double key_contact_integral(uint64_t key, double p) {
  static std::array<std::atomic<double>, 88> made{};  // 0 = not made yet (the integral exceeds 1)
  if (key >= made.size()) return contact_integral(p);
  double value = made[key].load(std::memory_order_relaxed);
  if (value == 0) {
    value = contact_integral(p);
    made[key].store(value, std::memory_order_relaxed);
  }
  return value;
}

}  // namespace

bool avx2_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

ModeKernel default_kernel() {
  static const ModeKernel kernel = avx2_supported() ? ModeKernel::Avx2 : ModeKernel::Portable;
  return kernel;
}

double contact_integral(double p) {
  constexpr int kPoints = 2000;
  double sum = 0;
  for (int m = 0; m < kPoints; ++m) {
    const double o = (m + 0.5) / kPoints;
    sum += 2 * o / std::sqrt(std::max(1 - pmath::pow(1 - o * o, 1 + p), 1e-15));
  }
  return (1.0 / kPoints) * sum;
}

StrikeResult strike(const StrikeInput& input, double sample_rate) {
  return strike_with(input, sample_rate, default_kernel());
}

StrikeResult strike_with(const StrikeInput& input, double sample_rate, ModeKernel kernel,
                         StrikeStats* stats) {
  if (kernel == ModeKernel::Avx2 && !avx2_supported()) kernel = ModeKernel::Portable;

  // Per-key hammer and string, scaled along the keyboard from the bass to the top.
  const double k = static_cast<double>(input.key);
  const double p = 2.3 + 0.7 * k / 87;
  const double ref_mass_kg = 0.011 - 0.0055 * k / 87;
  const double hammer_mass_kg = input.mass_scale * ref_mass_kg;
  const double length_m = std::min(0.05 * pmath::pow(2.0, 0.92 * (87 - k) / 12), 1.95);
  const double width = (0.022 - 0.012 * k / 87) / length_m;
  const double ref_contact_s = 0.004 * pmath::pow(0.175, k / 87);
  const double integral = key_contact_integral(input.key, p);
  const double ref_compression_m = ref_contact_s * kRefSpeed / (2 * integral);
  const double felt_k = input.stiffness * 6 * ref_mass_kg * (1 + p) * kRefSpeed * kRefSpeed /
                        (2 * pmath::pow(ref_compression_m, 1 + p));
  const double force_exponent = p + input.exponent_add;
  const double wave = 2 * length_m * input.fundamental;
  const double string_mass_kg = static_cast<double>(std::max<uint64_t>(input.strings, 1)) *
                                (kTension_n / (wave * wave)) * length_m * 0.5;
  const double dt = 1 / (4 * sample_rate);

  const std::size_t count = input.freqs.size();
  Modes m(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double n = static_cast<double>(i + 1);
    const double a = i < input.decays.size() ? input.decays[i] : 1.0;
    const double z = n * kPi * width / 2;
    const double sinc = std::abs(z) < 1e-9 ? 1.0 : pmath::sin(z) / z;
    const double angular = kTwoPi * input.freqs[i];
    const double w = std::sqrt(std::max(angular * angular - a * a, 1e-9));
    m.phi[i] = pmath::sin(n * kPi * input.position) * sinc;
    m.alpha[i] = a;
    m.omega[i] = w;
    m.decay_step[i] = pmath::exp(-a * dt);
    m.cos_step[i] = pmath::cos(w * dt);
    m.sin_step[i] = pmath::sin(w * dt);
    m.stiffness[i] = string_mass_kg * (w * w + a * a);
  }
  auto step = kernel == ModeKernel::Avx2 ? modes_step_avx2 : modes_step_portable;

  StrikeStats st;
  double y = 0;  // felt position: 0 = touching the string at rest
  double u = input.speed;
  double t = 0;
  double s = 0;  // string displacement under the hammer
  bool touched = false;
  bool touching = false;
  double last_contact = 0;
  for (;;) {
    const double d = y - s;
    const double force = d > 0 ? felt_k * pmath::pow(d, force_exponent) : 0.0;
    if (force > 0) {
      if (!touched) st.first_contact_s = t;
      if (!touching) ++st.contacts;
      touched = true;
      touching = true;
      last_contact = t;
      st.peak_force_n = std::max(st.peak_force_n, force);
    } else {
      touching = false;
      if (touched && t - last_contact > kLeftAfter_s && u < 0) break;
    }
    s = step(m, force);
    u = u - force / hammer_mass_kg * dt;
    y = y + u * dt;
    t = t + dt;
    ++st.steps;
    if (!(t < kMaxStrike_s)) break;
  }
  st.end_s = t;
  if (touched) st.last_contact_s = last_contact;
  if (stats) *stats = st;

  // Free ring-out after t, referred back to the start; weighted by the mode number and turned
  // half a turn for odd modes, so each entry is the mode's share of the slope at the far end.
  StrikeResult result;
  result.amplitudes.resize(count);
  result.phases.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = i + 1;
    const double a = m.alpha[i];
    const double w = m.omega[i];
    const double x = m.x[i];
    const double b = (m.v[i] + a * x) / w;
    result.amplitudes[i] = static_cast<double>(n) * pmath::exp(a * t) * std::sqrt(x * x + b * b);
    double phase = pmath::atan2(-b, x) - w * t + kHalfPi;
    if (n % 2 == 1) phase += kPi;
    phase = std::fmod(phase, kTwoPi);
    if (phase < 0) phase += kTwoPi;
    // A tiny negative remainder rounds up to 2*pi when raised; that is the angle 0.
    if (phase >= kTwoPi) phase = 0;
    result.phases[i] = phase;
  }
  return result;
}

}  // namespace melvark::hammer
