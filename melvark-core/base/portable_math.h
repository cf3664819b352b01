// The elementary functions the sound is made with, computed the same way on every system.
//
// The C libraries differ in the last bit of exp, pow, sin, log... (glibc against the mingw
// runtime's x87 code), and the sympathetic strings turn such a bit into an audible difference
// between a Linux and a Windows render. These are our own: only IEEE additions, multiplications,
// divisions and integer work on the bits (no long double, no x87, no fused multiply-add, which
// the build turns off with -ffp-contract=off), so both builds give the same bits for the same
// argument. Each is within about one unit in the last place of the exact value (the reductions
// and polynomials keep some 64 bits; only the final rounding is ordinary), and follows C's rules
// for infinities, NaNs, signed zeros and subnormals.
//
// Call them as pmath::exp(x) where std::exp(x) would be; float arguments are computed in double
// and rounded once. sqrt, fabs, floor, fmod and the like are exact everywhere and stay std::.
#pragma once

#include <complex>
#include <concepts>
#include <numbers>
#include <span>
#include <type_traits>

namespace melvark::pmath {

double exp(double x);
// exp(x) for each x of `x` into `out` (as long as the shorter): the same bits as exp one by one,
// the common arguments (|x| < 700) several at a time.
void exp(std::span<const double> x, std::span<double> out);
double exp2(double x);
double expm1(double x);
double log(double x);
double log2(double x);
double log10(double x);
double pow(double x, double y);
// 10^y for each y of `y` into `out` (as long): the same bits as pow(10, y) one by one, with the
// checks for the ends of the range kept apart from the arithmetic so that a batch runs quicker.
void pow10(std::span<const double> y, std::span<double> out);
double sin(double x);
double cos(double x);
double tan(double x);
double atan(double x);
double atan2(double y, double x);
double acos(double x);
double cbrt(double x);
double hypot(double x, double y);
// hypot(x[i], y[i]) for each i into `out` (as long as the shortest of the three): the same bits
// as hypot one by one, the common arguments (nonzero, within 2^+-500) several at a time.
void hypot(std::span<const double> x, std::span<const double> y, std::span<double> out);

// float arguments: the double result rounded to float.
inline float exp(float x) { return static_cast<float>(exp(static_cast<double>(x))); }
inline float exp2(float x) { return static_cast<float>(exp2(static_cast<double>(x))); }
inline float expm1(float x) { return static_cast<float>(expm1(static_cast<double>(x))); }
inline float log(float x) { return static_cast<float>(log(static_cast<double>(x))); }
inline float log2(float x) { return static_cast<float>(log2(static_cast<double>(x))); }
inline float log10(float x) { return static_cast<float>(log10(static_cast<double>(x))); }
inline float sin(float x) { return static_cast<float>(sin(static_cast<double>(x))); }
inline float cos(float x) { return static_cast<float>(cos(static_cast<double>(x))); }
inline float tan(float x) { return static_cast<float>(tan(static_cast<double>(x))); }
inline float atan(float x) { return static_cast<float>(atan(static_cast<double>(x))); }
inline float acos(float x) { return static_cast<float>(acos(static_cast<double>(x))); }
inline float cbrt(float x) { return static_cast<float>(cbrt(static_cast<double>(x))); }
inline float pow(float x, float y) {
  return static_cast<float>(pow(static_cast<double>(x), static_cast<double>(y)));
}
inline float atan2(float y, float x) {
  return static_cast<float>(atan2(static_cast<double>(y), static_cast<double>(x)));
}
inline float hypot(float x, float y) {
  return static_cast<float>(hypot(static_cast<double>(x), static_cast<double>(y)));
}

// Integer arguments, and mixed ones, are computed in double, as <cmath> does.
template <typename T>
  requires std::integral<T>
double exp(T x) { return exp(static_cast<double>(x)); }
template <typename T>
  requires std::integral<T>
double exp2(T x) { return exp2(static_cast<double>(x)); }
template <typename T>
  requires std::integral<T>
double log(T x) { return log(static_cast<double>(x)); }
template <typename T>
  requires std::integral<T>
double log2(T x) { return log2(static_cast<double>(x)); }
template <typename T>
  requires std::integral<T>
double log10(T x) { return log10(static_cast<double>(x)); }
template <typename T>
  requires std::integral<T>
double sin(T x) { return sin(static_cast<double>(x)); }
template <typename T>
  requires std::integral<T>
double cos(T x) { return cos(static_cast<double>(x)); }
template <typename T>
  requires std::integral<T>
double cbrt(T x) { return cbrt(static_cast<double>(x)); }
template <typename A, typename B>
  requires(std::is_arithmetic_v<A> && std::is_arithmetic_v<B> && !std::same_as<A, B>)
double pow(A x, B y) { return pow(static_cast<double>(x), static_cast<double>(y)); }
template <typename T>
  requires std::integral<T>
double pow(T x, T y) { return pow(static_cast<double>(x), static_cast<double>(y)); }
template <typename A, typename B>
  requires(std::is_arithmetic_v<A> && std::is_arithmetic_v<B> && !std::same_as<A, B>)
double atan2(A y, B x) { return atan2(static_cast<double>(y), static_cast<double>(x)); }
template <typename A, typename B>
  requires(std::is_arithmetic_v<A> && std::is_arithmetic_v<B> && !std::same_as<A, B>)
double hypot(A x, B y) { return hypot(static_cast<double>(x), static_cast<double>(y)); }

// The complex functions the sound uses (std::'s go to the C library's hypot, cexp, sin, cos).
inline double abs(std::complex<double> z) { return hypot(z.real(), z.imag()); }
inline std::complex<double> polar(double r, double theta) {
  return {r * cos(theta), r * sin(theta)};
}
inline std::complex<double> exp(std::complex<double> z) { return polar(exp(z.real()), z.imag()); }

}  // namespace melvark::pmath

namespace melvark {

// π and 2π as the nearest doubles, for every module that turns frequencies into phases.
inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2 * kPi;

}  // namespace melvark
