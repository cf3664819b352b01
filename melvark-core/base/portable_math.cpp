// Our own elementary functions (see portable_math.h): the same bits on every system.
//
// How each works:
//  - exp, exp2, expm1, pow: x = (128 m + j) ln2/128 + r with |r| <= ln2/256 (r kept as two
//    doubles), exp(x) = 2^m 2^(j/128) (1 + p(r)), the table value held as two doubles.
//  - log, log2, log10: x = 2^e m, m in [1, 2), c near 1/m from a table of 129 (c exactly 1 or
//    1/2 next to 1 and 2, so a result near 0 is never a difference of large terms);
//    ln x = e ln2 + ln(1/c) + log1p(m c - 1), m c - 1 exact as two doubles, all summed as two
//    doubles so that pow gets ln x to about 2^-70.
//  - sin, cos, tan: x = n pi/2 + r with r as two doubles: by three pieces of pi/2 for |x| < 2^20,
//    else (or when r is tiny) by 2/pi's bits in integer arithmetic; polynomials on |r| <= pi/4.
//  - atan, atan2, acos: the ratio as two doubles, atan(j/16) from a table and atan of the rest
//    by its series.
//  - cbrt, hypot: Newton steps with the residual computed exactly.
// Double-double helpers: two_sum and two_prod give the exact rounding error of + and *
// (two_prod by Dekker's splitting, as there is no fused multiply-add).
#include "melvark-core/base/portable_math.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "melvark-core/base/portable_math_tables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace melvark::pmath {

namespace {

using detail::DoubleDouble;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
bool is_nan(double x) { return (bits_of(x) & 0x7fffffffffffffffull) > 0x7ff0000000000000ull; }
bool is_inf(double x) { return (bits_of(x) & 0x7fffffffffffffffull) == 0x7ff0000000000000ull; }
double abs_of(double x) { return from_bits(bits_of(x) & 0x7fffffffffffffffull); }
double copy_sign(double x, double sign) {
  return from_bits((bits_of(x) & 0x7fffffffffffffffull) | (bits_of(sign) & 0x8000000000000000ull));
}
// The biased exponent field (0 for zeros and subnormals, 2047 for infinities and NaNs).
int exponent_field(double x) { return static_cast<int>((bits_of(x) >> 52) & 0x7ff); }

// 2^k for -1022 <= k <= 1023, exactly.
double pow2(int k) { return from_bits(static_cast<std::uint64_t>(k + 1023) << 52); }

// y * 2^k for any k whose result is representable or rounds to 0 or infinity: at most two
// multiplications, of which only the last can round.
double scale(double y, int k) {
  if (k > 1023) return y * pow2(1023) * pow2(k - 1023 > 1023 ? 1023 : k - 1023);
  if (k < -1022) {
    // Down to a normal number first (exact), then one rounding into the subnormals.
    const int first = k + 1022 < -1022 ? -1022 : k + 1022;
    return y * pow2(first) * pow2(-1022);
  }
  return y * pow2(k);
}

// Round to the nearest integer, ties to even, for |x| < 2^51 (IEEE addition does the rounding).
double round_even(double x) {
  constexpr double kShift = 0x1.8p52;
  return (x + kShift) - kShift;
}

// a + b = s + e exactly.
void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}
// a + b = s + e exactly, for |a| >= |b| (or a zero).
void fast_two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  e = b - (s - a);
}
// Dekker's split: a = hi + lo, each with at most 26 significant bits (|a| < 2^996).
void split(double a, double& hi, double& lo) {
  const double t = 134217729.0 * a;  // 2^27 + 1
  hi = t - (t - a);
  lo = a - hi;
}
// a * b = p + e exactly (barring underflow), with |a|, |b| < 2^996.
void two_prod(double a, double b, double& p, double& e) {
  p = a * b;
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// The normalized double-double a + b.
DoubleDouble normalized(double a, double b) {
  DoubleDouble r;
  fast_two_sum(a, b, r.hi, r.lo);
  return r;
}

// (x.hi + x.lo) * (y.hi + y.lo) to about 2^-104.
DoubleDouble mul(DoubleDouble x, DoubleDouble y) {
  double p, e;
  two_prod(x.hi, y.hi, p, e);
  e += x.hi * y.lo + x.lo * y.hi;
  return normalized(p, e);
}
// (a.hi + a.lo) / (b.hi + b.lo) to about 2^-104.
DoubleDouble div(DoubleDouble a, DoubleDouble b) {
  const double q = a.hi / b.hi;
  double p, e;
  two_prod(q, b.hi, p, e);
  // a - q b, of which a.hi - p is exact (they agree in their leading bits).
  const double rest = (((a.hi - p) - e) + a.lo) - q * b.lo;
  return normalized(q, rest / b.hi);
}

// ---- exp ----------------------------------------------------------------------------------------

// exp(r_hi + r_lo) * 2^(j/128) * 2^m for |r| <= ln2/256 (a little more allowed), as the
// unscaled double-double (hi, lo) and m; the caller scales.
struct ExpParts {
  double hi, lo;
  int m;
};
ExpParts exp_parts(int k, double r_hi, double r_lo) {
  const int j = k & 127;
  const int m = (k - j) / 128;
  // exp(r) - 1 = r + r^2/2 + ... + r^6/720: the next term is under 2^-71 of 1.
  const double r = r_hi;
  const double p =
      r + r * r * (0.5 + r * (0x1.5555555555555p-3 +
                              r * (0x1.5555555555555p-5 +
                                   r * (0x1.1111111111111p-7 + r * 0x1.6c16c16c16c17p-10))));
  const DoubleDouble t = detail::kExp2Table[j];
  // t (1 + p + r_lo): the small part kept apart from the table's leading double.
  const double small = t.lo + t.hi * (p + r_lo) + t.lo * p;
  return {t.hi, small, m};
}

// exp(x_hi + x_lo), |x_lo| small against x_hi, rounded once (then scaled).
double exp_dd(double x_hi, double x_lo) {
  if (x_hi > 709.79) return kInf;
  if (x_hi < -745.2) return 0.0;
  const double kd = round_even(x_hi * detail::kExpInvStep);
  const int k = static_cast<int>(kd);
  // x - k ln2/128: the head's product is exact and cancels exactly; the rest stays apart.
  const double r_hi = x_hi - kd * detail::kExpStepHead;
  const double r_lo = x_lo - kd * detail::kExpStepTail;
  double rh, rl;
  fast_two_sum(r_hi, r_lo, rh, rl);
  const ExpParts e = exp_parts(k, rh, rl);
  return scale(e.hi + e.lo, e.m);
}

// ---- log ----------------------------------------------------------------------------------------

// ln x as a double-double for finite x > 0.
DoubleDouble log_dd(double x) {
  int e = 0;
  if (exponent_field(x) == 0) {  // subnormal: make it normal first
    x *= 0x1p54;
    e = -54;
  }
  const std::uint64_t b = bits_of(x);
  e += static_cast<int>(b >> 52) - 1023;
  const std::uint64_t mantissa = b & 0x000fffffffffffffull;
  const double m = from_bits(mantissa | 0x3ff0000000000000ull);  // in [1, 2)
  const int j = static_cast<int>((mantissa + (1ull << 44)) >> 45);  // round((m - 1) 128)
  if (j >= detail::kLogUpperFrom) e += 1;
  const detail::LogEntry& entry = detail::kLogTable[j];
  // u = m c - 1, exactly a + b: m c rounds to p near 1, so p - 1 is exact.
  double p, b_lo;
  two_prod(m, entry.c, p, b_lo);
  const double a = p - 1.0;
  // log1p(a + b) = log1p(a) + b (1 - a + a^2) with log1p(a) = a - a^2/2 + a^3 (1/3 - a/4 + ...),
  // |a| <= 2^-8, b under 2^-52.
  double sq, sq_lo;
  two_prod(a, a, sq, sq_lo);
  const double cubic =
      a * sq *
      (0x1.5555555555555p-2 +
       a * (-0.25 + a * (0x1.999999999999ap-3 +
                         a * (-0x1.5555555555555p-3 +
                              a * (0x1.2492492492492p-3 + a * (-0.125 + a * 0x1.c71c71c71c71cp-4))))));
  const double ed = static_cast<double>(e);
  // The large terms summed exactly, the small ones in a tail.
  double s, t1, t2, t3;
  two_sum(ed * detail::kLn2Head, entry.neg_log_c.hi, s, t1);
  two_sum(s, a, s, t2);
  two_sum(s, -0.5 * sq, s, t3);
  const double tail = t1 + t2 + t3 + ed * detail::kLn2Tail + entry.neg_log_c.lo + b_lo +
                      (-0.5 * sq_lo + b_lo * (sq - a) + cubic);
  return normalized(s, tail);
}

// What log's family gives for x <= 0, infinities and NaNs; false when x is finite and positive.
bool log_special(double x, double& out) {
  if (is_nan(x)) {
    out = x + x;
    return true;
  }
  if (x == 0.0) {
    out = -kInf;
    return true;
  }
  if (x < 0.0) {
    out = kNaN;
    return true;
  }
  if (is_inf(x)) {
    out = x;
    return true;
  }
  return false;
}

// ---- sin, cos, tan ------------------------------------------------------------------------------

// 64 bits of 2/pi's fraction starting at bit `first` (bit i weighs 2^-i; bits before the first
// are the integer part, 0).
std::uint64_t two_over_pi_bits(int first) {
  auto word = [](int w) -> std::uint64_t { return w >= 0 && w < 20 ? detail::kTwoOverPiBits[w] : 0; };
  const int offset = first - 1;  // bit index from 0
  const int w = offset >= 0 ? offset / 64 : -((-offset + 63) / 64);
  const int shift = offset - 64 * w;
  if (shift == 0) return word(w);
  return (word(w) << shift) | (word(w + 1) >> (64 - shift));
}

// x = n pi/2 + r for finite |x| >= 2^-20, with 2/pi to 190 bits after the point: exact for any
// double. Returns n mod 4 and r as a double-double.
int reduce_large(double x, DoubleDouble& r) {
  const std::uint64_t b = bits_of(abs_of(x));
  const int field = static_cast<int>(b >> 52);
  const std::uint64_t mant = (b & 0x000fffffffffffffull) | 0x0010000000000000ull;
  const int e = field - 1075;  // |x| = mant 2^e
  // (|x| 2/pi) mod 4 = mant (2^e 2/pi mod 4): the 192-bit window w0 w1 w2 of 2/pi starting at
  // the bit that weighs 2 after scaling.
  const std::uint64_t w0 = two_over_pi_bits(e - 1);
  const std::uint64_t w1 = two_over_pi_bits(e + 63);
  const std::uint64_t w2 = two_over_pi_bits(e + 127);
  using U128 = unsigned __int128;
  const U128 p2 = static_cast<U128>(mant) * w2;
  const U128 p1 = static_cast<U128>(mant) * w1 + static_cast<std::uint64_t>(p2 >> 64);
  const std::uint64_t q0 = mant * w0 + static_cast<std::uint64_t>(p1 >> 64);
  std::uint64_t f0 = q0, f1 = static_cast<std::uint64_t>(p1), f2 = static_cast<std::uint64_t>(p2);
  // The top two bits count quarter turns; the rest is the fraction, taken to [-1/2, 1/2).
  int n = static_cast<int>(f0 >> 62);
  f0 = (f0 << 2) | (f1 >> 62);
  f1 = (f1 << 2) | (f2 >> 62);
  f2 <<= 2;
  bool negative = false;
  if (f0 >> 63) {  // fraction >= 1/2: one more quarter turn, fraction - 1
    n += 1;
    negative = true;
    f0 = ~f0;
    f1 = ~f1;
    f2 = ~f2;
    if (++f2 == 0 && ++f1 == 0) ++f0;
  }
  // The fraction's leading 106 bits as a double-double.
  int lead = 0;
  if (f0 == 0) {
    f0 = f1;
    f1 = f2;
    f2 = 0;
    lead += 64;
  }
  if (f0 == 0) {
    f0 = f1;
    f1 = f2;
    lead += 64;
  }
  if (f0 == 0) {
    r = {0.0, 0.0};
    return n & 3;
  }
  const int z = std::countl_zero(f0);
  if (z != 0) {
    f0 = (f0 << z) | (f1 >> (64 - z));
    f1 = (f1 << z) | (f2 >> (64 - z));
  }
  lead += z;
  // f0 f1 now hold the fraction times 2^(128 + lead); take 53 + 53 bits.
  const double hi = static_cast<double>(f0 >> 11) * pow2(-53 - lead);
  const std::uint64_t rest = (f0 << 53) | (f1 >> 11);
  const double lo = static_cast<double>(rest >> 11) * pow2(-53 - 53 - lead);
  DoubleDouble frac = normalized(hi, lo);
  r = mul(frac, detail::kPio2);
  if (negative) {
    r.hi = -r.hi;
    r.lo = -r.lo;
  }
  if (x < 0) {
    r.hi = -r.hi;
    r.lo = -r.lo;
    n = -n;
  }
  return n & 3;
}

// x = n pi/2 + r, |r| <= pi/4 (barely more): returns n mod 4 and r as a double-double.
int reduce(double x, DoubleDouble& r) {
  const double ax = abs_of(x);
  if (ax <= 0x1.921fb54442d18p-1) {
    r = {x, 0.0};
    return 0;
  }
  if (ax < 0x1p20) {
    const double n = round_even(x * detail::kTwoOverPi);
    const double a = x - n * detail::kPio2Head1;  // exact: both products and the difference
    double s, e;
    two_sum(a, -n * detail::kPio2Head2, s, e);
    e -= n * detail::kPio2Tail;
    r = normalized(s, e);
    // Cancellation past the three pieces' reach: do it exactly.
    if (abs_of(r.hi) > 0x1p-20) return static_cast<int>(static_cast<std::int64_t>(n) & 3);
  }
  return reduce_large(x, r);
}

// sin(r) and cos(r) for |r| <= pi/4 as double-doubles.
DoubleDouble sin_kernel(DoubleDouble r) {
  // r^3 exactly enough that r^3 S(r^2), up to a tenth of the result, rounds only once.
  double z, z_lo, r3, r3_lo;
  two_prod(r.hi, r.hi, z, z_lo);
  two_prod(r.hi, z, r3, r3_lo);
  r3_lo += r.hi * z_lo;
  const double* c = detail::kSinPoly;
  const double poly =
      c[0] + z * (c[1] + z * (c[2] + z * (c[3] + z * (c[4] + z * (c[5] + z * (c[6] + z * c[7]))))));
  const double tail = r3 * poly + (r3_lo * c[0] + r.lo * (1.0 - 0.5 * z));
  return normalized(r.hi, tail);
}
DoubleDouble cos_kernel(DoubleDouble r) {
  double z, z_lo;
  two_prod(r.hi, r.hi, z, z_lo);
  const double* c = detail::kCosPoly;
  const double poly =
      c[0] + z * (c[1] + z * (c[2] + z * (c[3] + z * (c[4] + z * (c[5] + z * (c[6] + z * c[7]))))));
  const double half = 0.5 * z;
  const double w = 1.0 - half;
  // 1 - r^2/2 exactly as w + ((1 - w) - half), then the rest.
  const double tail = ((1.0 - w) - half) - 0.5 * z_lo - r.hi * r.lo + z * z * poly;
  return normalized(w, tail);
}

DoubleDouble negated(DoubleDouble v) { return {-v.hi, -v.lo}; }

// ---- atan ---------------------------------------------------------------------------------------

// atan(t) for 0 <= t <= 1 given as a double-double, as a double-double.
DoubleDouble atan_unit(DoubleDouble t) {
  const double jd = round_even(t.hi * 16.0);
  const int j = static_cast<int>(jd);
  const double c = jd * 0.0625;
  // u = (t - c) / (1 + t c), |u| <= 1/32 (a little more at the ends).
  DoubleDouble u;
  if (j == 0) {
    u = t;
  } else {
    double num, num_lo;
    two_sum(t.hi, -c, num, num_lo);  // exact, and num_lo is 0 here (Sterbenz)
    double tc, tc_lo;
    two_prod(t.hi, c, tc, tc_lo);
    double den, den_lo;
    two_sum(1.0, tc, den, den_lo);
    u = div(normalized(num, num_lo + t.lo), normalized(den, den_lo + tc_lo + t.lo * c));
  }
  // atan u = u - u^3/3 + ... + u^13/13: the next term is under 2^-74 of u.
  const double z = u.hi * u.hi;
  const double series =
      u.hi * z *
      (-0x1.5555555555555p-2 +
       z * (0x1.999999999999ap-3 +
            z * (-0x1.2492492492492p-3 +
                 z * (0x1.c71c71c71c71cp-4 + z * (-0x1.745d1745d1746p-4 + z * 0x1.3b13b13b13b14p-4)))));
  const DoubleDouble a = detail::kAtanTable[j];
  double s, e;
  two_sum(a.hi, u.hi, s, e);
  return normalized(s, e + a.lo + u.lo + series);
}

// atan(num / den) for num, den > 0 given as double-doubles, as a double-double in [0, pi/2].
DoubleDouble atan_ratio(DoubleDouble num, DoubleDouble den) {
  if (num.hi <= den.hi) return atan_unit(div(num, den));
  const DoubleDouble a = atan_unit(div(den, num));
  double s, e;
  two_sum(detail::kPio2.hi, -a.hi, s, e);
  return normalized(s, e + detail::kPio2.lo - a.lo);
}

// The quadrant's angle: atan(|y| / |x|) in [0, pi/2] moved to y and x's signs.
double place_angle(DoubleDouble a, bool x_negative, bool y_negative) {
  if (x_negative) {
    double s, e;
    two_sum(detail::kPi.hi, -a.hi, s, e);
    a = normalized(s, e + detail::kPi.lo - a.lo);
  }
  const double v = a.hi + a.lo;
  return y_negative ? -v : v;
}

// ---- cbrt, hypot --------------------------------------------------------------------------------

// sqrt(a.hi + a.lo) as a double-double, a > 0 normal.
DoubleDouble sqrt_dd(DoubleDouble a) {
  const double q = __builtin_sqrt(a.hi);
  double p, e;
  two_prod(q, q, p, e);
  return normalized(q, (((a.hi - p) - e) + a.lo) / (2.0 * q));
}

}  // namespace

// ---- the functions ------------------------------------------------------------------------------

double exp(double x) {
  if (is_nan(x)) return x + x;
  if (x > 709.782712893383973096) return kInf;
  if (x < -745.1332191019412076235) return 0.0;
  return exp_dd(x, 0.0);
}

double exp2(double x) {
  if (is_nan(x)) return x + x;
  if (x >= 1024.0) return kInf;
  if (x < -1075.0) return 0.0;
  // x = k/128 + f exactly (x 128 is exact, so is its distance to the nearest integer).
  const double kd = round_even(x * 128.0);
  const double f = (x * 128.0 - kd) * 0x1p-7;
  double r, r_lo;
  two_prod(f, detail::kLn2.hi, r, r_lo);
  r_lo += f * detail::kLn2.lo;
  double rh, rl;
  fast_two_sum(r, r_lo, rh, rl);
  const ExpParts e = exp_parts(static_cast<int>(kd), rh, rl);
  return scale(e.hi + e.lo, e.m);
}

double expm1(double x) {
  if (is_nan(x)) return x + x;
  if (x > 709.782712893383973096) return kInf;
  if (x < -40.0) return -1.0;  // exp(x) is under half an ulp of 1
  if (abs_of(x) < 0.35) {
    // x + x^2/2 + x^3 (1/6 + x/24 + ... + x^12/15!): the next term is under 2^-61 of x.
    double sq, sq_lo;
    two_prod(x, x, sq, sq_lo);
    const double p =
        0x1.5555555555555p-3 +
        x * (0x1.5555555555555p-5 +
             x * (0x1.1111111111111p-7 +
                  x * (0x1.6c16c16c16c17p-10 +
                       x * (0x1.a01a01a01a01ap-13 +
                            x * (0x1.a01a01a01a01ap-16 +
                                 x * (0x1.71de3a556c734p-19 +
                                      x * (0x1.27e4fb7789f5cp-22 +
                                           x * (0x1.ae64567f544e4p-26 +
                                                x * (0x1.1eed8eff8d898p-29 +
                                                     x * (0x1.6124613a86d09p-33 +
                                                          x * (0x1.93974a8c07c9dp-37 +
                                                               x * 0x1.ae7f3e733b81fp-41)))))))))));
    double s, e;
    two_sum(x, 0.5 * sq, s, e);
    return s + (e + 0.5 * sq_lo + x * sq * p);
  }
  const double kd = round_even(x * detail::kExpInvStep);
  const double r_hi = x - kd * detail::kExpStepHead;
  const double r_lo = -kd * detail::kExpStepTail;
  double rh, rl;
  fast_two_sum(r_hi, r_lo, rh, rl);
  const ExpParts parts = exp_parts(static_cast<int>(kd), rh, rl);
  if (parts.m > 1000) return scale(parts.hi + parts.lo, parts.m);
  // exp(x) - 1 with exp(x) = 2^m (hi + lo) and both scalings exact here.
  const double eh = parts.hi * pow2(parts.m);
  const double el = parts.lo * pow2(parts.m);
  double s, e;
  two_sum(eh, -1.0, s, e);
  return s + (e + el);
}

double log(double x) {
  double special;
  if (log_special(x, special)) return special;
  const DoubleDouble l = log_dd(x);
  return l.hi + l.lo;
}

double log2(double x) {
  double special;
  if (log_special(x, special)) return special;
  const std::uint64_t b = bits_of(x);
  if ((b & 0x000fffffffffffffull) == 0 && exponent_field(x) != 0) {  // a power of two
    return static_cast<double>(exponent_field(x) - 1023);
  }
  const DoubleDouble l = mul(log_dd(x), detail::kInvLn2);
  return l.hi + l.lo;
}

double log10(double x) {
  double special;
  if (log_special(x, special)) return special;
  const DoubleDouble l = mul(log_dd(x), detail::kInvLn10);
  return l.hi + l.lo;
}

namespace {
const DoubleDouble& ln_ten() {
  static const DoubleDouble value = log_dd(10.0);
  return value;
}
}  // namespace

double pow(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (is_nan(x) || is_nan(y)) return x + y;
  if (y == 1.0) return x;
  if (y == 2.0) return x * x;
  if (y == -1.0) return 1.0 / x;
  const double ax = abs_of(x);
  const double ay = abs_of(y);
  // Whether y is an integer, and an odd one.
  bool y_integer = true, y_odd = false;
  if (ay < 0x1p52) {
    const double n = round_even(ay);
    y_integer = n == ay;
    y_odd = y_integer && (static_cast<std::int64_t>(n) & 1) != 0;
  } else if (ay < 0x1p53) {
    y_odd = (bits_of(ay) & 1) != 0;
  }
  if (is_inf(y)) {
    if (ax == 1.0) return 1.0;
    return (ax < 1.0) == (y > 0.0) ? 0.0 : kInf;
  }
  if (x == 0.0) {
    if (y < 0.0) return y_odd ? copy_sign(kInf, x) : kInf;
    return y_odd ? x : 0.0;
  }
  if (is_inf(x)) {
    const double v = y < 0.0 ? 0.0 : kInf;
    return x < 0.0 && y_odd ? -v : v;
  }
  if (x < 0.0 && !y_integer) return kNaN;
  // Most calls raise 10 (decibels to gains): its logarithm is computed once.
  const DoubleDouble l = ax == 10.0 ? ln_ten() : log_dd(ax);
  double v;
  const double guess = y * l.hi;
  if (guess > 709.79 || guess < -745.2 || is_nan(guess)) {
    v = guess > 0 ? kInf : 0.0;
  } else {
    double p, e;
    two_prod(y, l.hi, p, e);
    e += y * l.lo;
    double ph, pl;
    fast_two_sum(p, e, ph, pl);
    v = exp_dd(ph, pl);
  }
  return x < 0.0 && y_odd ? -v : v;
}

namespace {

// 10^y on pow's plain path: |y| < 300, not one of its special exponents, the product far inside
// exp's range.
bool pow10_plain(double y) {
  return abs_of(y) < 300.0 && y != 0.0 && y != 1.0 && y != 2.0 && y != -1.0;
}

void pow10_portable(const double* y, double* out, std::size_t count) {
  const DoubleDouble l = ln_ten();
  for (std::size_t i = 0; i < count; ++i) {
    const double yi = y[i];
    // Its special exponents and everything else go through pow itself.
    if (!pow10_plain(yi)) {
      out[i] = pow(10.0, yi);
      continue;
    }
    double p, e;
    two_prod(yi, l.hi, p, e);
    e += yi * l.lo;
    double ph, pl;
    fast_two_sum(p, e, ph, pl);
    out[i] = exp_dd(ph, pl);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// exp_dd for four lanes well inside exp's range (|x| < 700, so |m| < 1011 and the scaling by
// 2^m is one exact multiplication): each lane the scalar operation, in the same order.
__attribute__((target("avx2"), always_inline)) inline __m256d exp_dd_avx2(__m256d x_hi,
                                                                          __m256d x_lo) {
  const __m256d shift = _mm256_set1_pd(0x1.8p52);
  // x = k ln2/128 + r.
  const __m256d kd = _mm256_sub_pd(
      _mm256_add_pd(_mm256_mul_pd(x_hi, _mm256_set1_pd(detail::kExpInvStep)), shift), shift);
  const __m256d r_hi = _mm256_sub_pd(x_hi, _mm256_mul_pd(kd, _mm256_set1_pd(detail::kExpStepHead)));
  const __m256d r_lo = _mm256_sub_pd(x_lo, _mm256_mul_pd(kd, _mm256_set1_pd(detail::kExpStepTail)));
  const __m256d r = _mm256_add_pd(r_hi, r_lo);
  const __m256d rl = _mm256_sub_pd(r_lo, _mm256_sub_pd(r, r_hi));
  // exp_parts.
  const __m128i k = _mm256_cvtpd_epi32(kd);
  const __m128i j = _mm_and_si128(k, _mm_set1_epi32(127));
  const __m128i m = _mm_srai_epi32(k, 7);
  __m256d poly = _mm256_mul_pd(r, _mm256_set1_pd(0x1.6c16c16c16c17p-10));
  poly = _mm256_mul_pd(r, _mm256_add_pd(_mm256_set1_pd(0x1.1111111111111p-7), poly));
  poly = _mm256_mul_pd(r, _mm256_add_pd(_mm256_set1_pd(0x1.5555555555555p-5), poly));
  poly = _mm256_mul_pd(r, _mm256_add_pd(_mm256_set1_pd(0x1.5555555555555p-3), poly));
  poly = _mm256_add_pd(_mm256_set1_pd(0.5), poly);
  poly = _mm256_add_pd(r, _mm256_mul_pd(_mm256_mul_pd(r, r), poly));
  const double* table = &detail::kExp2Table[0].hi;
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m128i twice = _mm_add_epi32(j, j);
  // The masked gathers (every lane taken) spare the compiler's warning about the plain
  // ones' undefined fill.
  const __m256d t_hi = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, twice, all, 8);
  const __m256d t_lo = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table + 1, twice, all, 8);
  __m256d small = _mm256_add_pd(t_lo, _mm256_mul_pd(t_hi, _mm256_add_pd(poly, rl)));
  small = _mm256_add_pd(small, _mm256_mul_pd(t_lo, poly));
  const __m256i bits =
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(m), _mm256_set1_epi64x(1023)), 52);
  return _mm256_mul_pd(_mm256_add_pd(t_hi, small), _mm256_castsi256_pd(bits));
}

// A group of four's lanes that the vector path does not serve (bit `lane` of `served` clear),
// computed again one by one by `scalar(lane)`.
template <typename Scalar>
inline void redo_lanes(int served, double* out, Scalar scalar) {
  if (served == 0xF) return;
  for (int lane = 0; lane < 4; ++lane) {
    if ((served >> lane & 1) == 0) out[lane] = scalar(lane);
  }
}

// The last values, from i up to count, as one more group of four through `group`, filled out
// with `pad`.
inline void padded_rest(void (*group)(const double*, double*, std::size_t), const double* x,
                        double* out, std::size_t i, std::size_t count, double pad) {
  if (i >= count) return;
  double xr[4] = {pad, pad, pad, pad}, rest[4];
  std::copy(x + i, x + count, xr);
  group(xr, rest, 4);
  std::copy(rest, rest + (count - i), out + i);
}

// Four at a time: pow's plain path step by step, each lane the scalar operation (no fused
// multiply-add here either). On that path exp's range checks never act and the scaling by 2^m
// is one exact multiplication (|m| < 1000). The other lanes are computed again by pow.
__attribute__((target("avx2"))) void pow10_avx2(const double* y, double* out, std::size_t count) {
  const DoubleDouble l = ln_ten();
  double lh_hi, lh_lo;
  split(l.hi, lh_hi, lh_lo);
  const __m256d b_hi = _mm256_set1_pd(lh_hi), b_lo = _mm256_set1_pd(lh_lo);
  const __m256d ln_hi = _mm256_set1_pd(l.hi), ln_lo = _mm256_set1_pd(l.lo);
  const __m256d splitter = _mm256_set1_pd(134217729.0);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d yi = _mm256_loadu_pd(y + i);
    // two_prod(y, ln10.hi) by Dekker's splitting, then the low part of ln 10.
    const __m256d p = _mm256_mul_pd(yi, ln_hi);
    const __m256d t = _mm256_mul_pd(splitter, yi);
    const __m256d a_hi = _mm256_sub_pd(t, _mm256_sub_pd(t, yi));
    const __m256d a_lo = _mm256_sub_pd(yi, a_hi);
    __m256d e = _mm256_sub_pd(_mm256_mul_pd(a_hi, b_hi), p);
    e = _mm256_add_pd(e, _mm256_mul_pd(a_hi, b_lo));
    e = _mm256_add_pd(e, _mm256_mul_pd(a_lo, b_hi));
    e = _mm256_add_pd(e, _mm256_mul_pd(a_lo, b_lo));
    e = _mm256_add_pd(e, _mm256_mul_pd(yi, ln_lo));
    const __m256d x_hi = _mm256_add_pd(p, e);
    const __m256d x_lo = _mm256_sub_pd(e, _mm256_sub_pd(x_hi, p));
    _mm256_storeu_pd(out + i, exp_dd_avx2(x_hi, x_lo));
    // Lanes off the plain path (NaN fails the first test).
    const __m256d plain = _mm256_and_pd(
        _mm256_cmp_pd(_mm256_and_pd(yi, abs_mask), _mm256_set1_pd(300.0), _CMP_LT_OQ),
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(yi, _mm256_setzero_pd(), _CMP_NEQ_UQ),
                                    _mm256_cmp_pd(yi, _mm256_set1_pd(1.0), _CMP_NEQ_UQ)),
                      _mm256_and_pd(_mm256_cmp_pd(yi, _mm256_set1_pd(2.0), _CMP_NEQ_UQ),
                                    _mm256_cmp_pd(yi, _mm256_set1_pd(-1.0), _CMP_NEQ_UQ))));
    redo_lanes(_mm256_movemask_pd(plain), out + i,
               [&](int lane) { return pow(10.0, y[i + lane]); });
  }
  padded_rest(pow10_avx2, y, out, i, count, 0.5);  // filled out with a plain exponent
}
#endif

void exp_portable(const double* x, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = exp(x[i]);
}

#if defined(__x86_64__) || defined(__i386__)
// Four at a time where |x| < 700: exp's own steps; the other lanes are computed again by exp.
__attribute__((target("avx2"))) void exp_avx2(const double* x, double* out, std::size_t count) {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d xi = _mm256_loadu_pd(x + i);
    _mm256_storeu_pd(out + i, exp_dd_avx2(xi, _mm256_setzero_pd()));
    redo_lanes(_mm256_movemask_pd(
                   _mm256_cmp_pd(_mm256_and_pd(xi, abs_mask), _mm256_set1_pd(700.0), _CMP_LT_OQ)),
               out + i, [&](int lane) { return exp(x[i + lane]); });
  }
  padded_rest(exp_avx2, x, out, i, count, 0.5);
}
#endif

// The AVX2 form where the processor has it, else the portable one: chosen once.
template <typename Kernel>
Kernel pick_kernel([[maybe_unused]] Kernel avx2, Kernel portable) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") != 0) return avx2;
#endif
  return portable;
}

using ExpKernel = void (*)(const double*, double*, std::size_t);
using Pow10Kernel = void (*)(const double*, double*, std::size_t);

ExpKernel exp_kernel() {
#if defined(__x86_64__) || defined(__i386__)
  static const ExpKernel kernel = pick_kernel<ExpKernel>(&exp_avx2, &exp_portable);
#else
  static const ExpKernel kernel = &exp_portable;
#endif
  return kernel;
}

Pow10Kernel pow10_kernel() {
#if defined(__x86_64__) || defined(__i386__)
  static const Pow10Kernel kernel = pick_kernel<Pow10Kernel>(&pow10_avx2, &pow10_portable);
#else
  static const Pow10Kernel kernel = &pow10_portable;
#endif
  return kernel;
}

}  // namespace

void exp(std::span<const double> x, std::span<double> out) {
  exp_kernel()(x.data(), out.data(), std::min(x.size(), out.size()));
}

void pow10(std::span<const double> y, std::span<double> out) {
  pow10_kernel()(y.data(), out.data(), std::min(y.size(), out.size()));
}

double sin(double x) {
  if (is_nan(x) || is_inf(x)) return x - x;
  DoubleDouble r;
  const int n = reduce(x, r);
  switch (n) {
    case 0: {
      const DoubleDouble s = sin_kernel(r);
      return s.hi + s.lo;
    }
    case 1: {
      const DoubleDouble c = cos_kernel(r);
      return c.hi + c.lo;
    }
    case 2: {
      const DoubleDouble s = sin_kernel(r);
      return -(s.hi + s.lo);
    }
    default: {
      const DoubleDouble c = cos_kernel(r);
      return -(c.hi + c.lo);
    }
  }
}

double cos(double x) {
  if (is_nan(x) || is_inf(x)) return x - x;
  DoubleDouble r;
  const int n = reduce(x, r);
  switch (n) {
    case 0: {
      const DoubleDouble c = cos_kernel(r);
      return c.hi + c.lo;
    }
    case 1: {
      const DoubleDouble s = sin_kernel(r);
      return -(s.hi + s.lo);
    }
    case 2: {
      const DoubleDouble c = cos_kernel(r);
      return -(c.hi + c.lo);
    }
    default: {
      const DoubleDouble s = sin_kernel(r);
      return s.hi + s.lo;
    }
  }
}

double tan(double x) {
  if (is_nan(x) || is_inf(x)) return x - x;
  DoubleDouble r;
  const int n = reduce(x, r);
  if (r.hi == 0.0) return n & 1 ? -kInf : x;  // only x = +-0 reduces to exactly 0
  const DoubleDouble s = sin_kernel(r);
  const DoubleDouble c = cos_kernel(r);
  const DoubleDouble q = (n & 1) ? negated(div(c, s)) : div(s, c);
  return q.hi + q.lo;
}

double atan(double x) {
  if (is_nan(x)) return x + x;
  const double ax = abs_of(x);
  if (ax < 0x1p-27) return x;  // x - x^3/3 rounds to x
  DoubleDouble a;
  if (ax <= 1.0) {
    a = atan_unit({ax, 0.0});
  } else if (is_inf(ax)) {
    a = detail::kPio2;
  } else if (ax > 0x1p60) {
    a = normalized(detail::kPio2.hi, detail::kPio2.lo - 1.0 / ax);
  } else {
    a = atan_ratio({ax, 0.0}, {1.0, 0.0});
  }
  const double v = a.hi + a.lo;
  return x < 0 ? -v : v;
}

double atan2(double y, double x) {
  if (is_nan(x) || is_nan(y)) return x + y;
  const bool x_negative = (bits_of(x) >> 63) != 0;  // -0 counts as negative
  const bool y_negative = (bits_of(y) >> 63) != 0;
  const double ax = abs_of(x);
  const double ay = abs_of(y);
  DoubleDouble a;
  if (ay == 0.0) {
    a = {0.0, 0.0};
  } else if (ax == 0.0) {
    a = detail::kPio2;
  } else if (is_inf(ax) || is_inf(ay)) {
    if (is_inf(ax) && is_inf(ay)) {
      a = normalized(0.5 * detail::kPio2.hi, 0.5 * detail::kPio2.lo);
    } else if (is_inf(ax)) {
      a = {0.0, 0.0};
    } else {
      a = detail::kPio2;
    }
  } else {
    // Both finite and nonzero: scale them alike to near 1 (exact), unless far apart.
    const int ex = exponent_field(ax) == 0 ? -1023 : exponent_field(ax) - 1023;
    const int ey = exponent_field(ay) == 0 ? -1023 : exponent_field(ay) - 1023;
    if (ey - ex > 60) {
      a = detail::kPio2;
    } else if (ex - ey > 60) {
      // atan(y/x) = y/x to well under an ulp (y/x < 2^-59); the angle moves it to pi if needed.
      a = {ay / ax, 0.0};
    } else {
      const int k = ex > ey ? ex : ey;
      a = atan_ratio({scale(ay, -k), 0.0}, {scale(ax, -k), 0.0});
    }
  }
  return place_angle(a, x_negative, y_negative);
}

double acos(double x) {
  if (is_nan(x)) return x + x;
  const double ax = abs_of(x);
  if (ax > 1.0) return kNaN;
  if (ax == 1.0) return x > 0 ? 0.0 : detail::kPi.hi + detail::kPi.lo;
  if (x == 0.0) return detail::kPio2.hi + detail::kPio2.lo;
  // acos x = atan(sqrt(1 - x^2) / x), 1 - x^2 as (1 - |x|)(1 + |x|) to keep it exact near 1.
  double one_minus, om_lo;
  two_sum(1.0, -ax, one_minus, om_lo);
  double one_plus, op_lo;
  two_sum(1.0, ax, one_plus, op_lo);
  const DoubleDouble product = mul(normalized(one_minus, om_lo), normalized(one_plus, op_lo));
  const DoubleDouble root = sqrt_dd(product);
  const DoubleDouble a = atan_ratio(root, {ax, 0.0});
  return place_angle(a, x < 0.0, false);
}

double cbrt(double x) {
  if (is_nan(x) || is_inf(x) || x == 0.0) return x + x;
  double ax = abs_of(x);
  int shift = 0;
  if (exponent_field(ax) == 0) {
    ax *= 0x1p54;
    shift = -18;
  }
  // ax = m 2^(3q), m in [1, 8).
  const int e = exponent_field(ax) - 1023;
  const int q = e >= 0 ? e / 3 : -((-e + 2) / 3);
  const double m = scale(ax, -3 * q);
  // A first guess within 3 %, then Newton in double, then one step with an exact residual.
  double y = 0.6 + m * (0.5 + m * (-0.055 + m * 0.0026));
  for (int i = 0; i < 5; ++i) y = y - (y * y * y - m) / (3.0 * y * y);
  double y2, y2_lo;
  two_prod(y, y, y2, y2_lo);
  double y3, y3_lo;
  two_prod(y, y2, y3, y3_lo);
  y3_lo += y * y2_lo;
  const double residual = ((m - y3) - y3_lo);
  const double r = y + residual / (3.0 * y2);
  const double v = scale(r, q + shift);
  return x < 0 ? -v : v;
}

double hypot(double x, double y) {
  if (is_inf(x) || is_inf(y)) return kInf;
  if (is_nan(x) || is_nan(y)) return x + y;
  double a = abs_of(x), b = abs_of(y);
  if (a < b) {
    const double t = a;
    a = b;
    b = t;
  }
  if (b == 0.0) return a;
  const int ea = exponent_field(a) == 0 ? -1022 : exponent_field(a) - 1023;
  const int eb = exponent_field(b) == 0 ? -1022 : exponent_field(b) - 1023;
  if (ea - eb > 60) return a + b;
  // Scaled so that a is near 1 (exact: b stays normal or is scaled up).
  const double sa = scale(a, -ea);
  const double sb = scale(b, -ea);
  double a2, a2_lo, b2, b2_lo;
  two_prod(sa, sa, a2, a2_lo);
  two_prod(sb, sb, b2, b2_lo);
  double s, e;
  two_sum(a2, b2, s, e);
  const DoubleDouble root = sqrt_dd(normalized(s, e + a2_lo + b2_lo));
  return scale(root.hi + root.lo, ea);
}

namespace {

void hypot_portable(const double* x, const double* y, double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = hypot(x[i], y[i]);
}

#if defined(__x86_64__) || defined(__i386__)
// Dekker's product of each lane with itself: a * a = p + e exactly.
__attribute__((target("avx2"), always_inline)) inline void square_avx2(__m256d a, __m256d& p,
                                                                       __m256d& e) {
  p = _mm256_mul_pd(a, a);
  const __m256d t = _mm256_mul_pd(_mm256_set1_pd(134217729.0), a);
  const __m256d hi = _mm256_sub_pd(t, _mm256_sub_pd(t, a));
  const __m256d lo = _mm256_sub_pd(a, hi);
  e = _mm256_sub_pd(_mm256_mul_pd(hi, hi), p);
  e = _mm256_add_pd(e, _mm256_mul_pd(hi, lo));
  e = _mm256_add_pd(e, _mm256_mul_pd(lo, hi));
  e = _mm256_add_pd(e, _mm256_mul_pd(lo, lo));
}

// Four at a time where both arguments are nonzero with exponents within 2^+-500 and at most 60
// apart: hypot's main path step by step, each lane the scalar operation, the scalings exact
// multiplications by powers of two. The other lanes are computed again by hypot.
__attribute__((target("avx2"))) void hypot_avx2(const double* x, const double* y, double* out,
                                                std::size_t count) {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256i field_mask = _mm256_set1_epi64x(0x7ff);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d ax = _mm256_and_pd(_mm256_loadu_pd(x + i), abs_mask);
    const __m256d ay = _mm256_and_pd(_mm256_loadu_pd(y + i), abs_mask);
    const __m256d a = _mm256_max_pd(ax, ay);
    const __m256d b = _mm256_min_pd(ax, ay);
    const __m256i fx = _mm256_srli_epi64(_mm256_castpd_si256(ax), 52);
    const __m256i fy = _mm256_srli_epi64(_mm256_castpd_si256(ay), 52);
    const __m256i fa = _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(a), 52), field_mask);
    const __m256i fb = _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(b), 52), field_mask);
    // a scaled to near 1 by 2^-ea, b alike; the root scaled back by 2^ea.
    const __m256d down =
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(2046), fa), 52));
    const __m256d up = _mm256_castsi256_pd(_mm256_slli_epi64(fa, 52));
    const __m256d sa = _mm256_mul_pd(a, down);
    const __m256d sb = _mm256_mul_pd(b, down);
    __m256d a2, a2_lo, b2, b2_lo;
    square_avx2(sa, a2, a2_lo);
    square_avx2(sb, b2, b2_lo);
    const __m256d s = _mm256_add_pd(a2, b2);
    const __m256d bb = _mm256_sub_pd(s, a2);
    const __m256d e = _mm256_add_pd(_mm256_sub_pd(a2, _mm256_sub_pd(s, bb)), _mm256_sub_pd(b2, bb));
    const __m256d tail = _mm256_add_pd(_mm256_add_pd(e, a2_lo), b2_lo);
    const __m256d n_hi = _mm256_add_pd(s, tail);
    const __m256d n_lo = _mm256_sub_pd(tail, _mm256_sub_pd(n_hi, s));
    // sqrt_dd.
    const __m256d q = _mm256_sqrt_pd(n_hi);
    __m256d qq, qq_lo;
    square_avx2(q, qq, qq_lo);
    const __m256d r =
        _mm256_div_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(n_hi, qq), qq_lo), n_lo),
                      _mm256_mul_pd(_mm256_set1_pd(2.0), q));
    const __m256d root_hi = _mm256_add_pd(q, r);
    const __m256d root_lo = _mm256_sub_pd(r, _mm256_sub_pd(root_hi, q));
    _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_add_pd(root_hi, root_lo), up));
    // The main path's lanes: both exponent fields within 1023 +- 500 (so both arguments
    // normal, finite and nonzero, and the larger chosen as hypot chooses it) and at most 60
    // apart.
    const __m256i low = _mm256_set1_epi64x(1023 - 500 - 1);
    const __m256i high = _mm256_set1_epi64x(1023 + 500 + 1);
    const __m256i in_range = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi64(fx, low), _mm256_cmpgt_epi64(high, fx)),
            _mm256_and_si256(_mm256_cmpgt_epi64(fy, low), _mm256_cmpgt_epi64(high, fy))),
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(61), _mm256_sub_epi64(fa, fb)));
    redo_lanes(_mm256_movemask_pd(_mm256_castsi256_pd(in_range)), out + i,
               [&](int lane) { return hypot(x[i + lane], y[i + lane]); });
  }
  if (i < count) {
    // The rest as one more group, filled out with ones.
    double xr[4] = {1.0, 1.0, 1.0, 1.0}, yr[4] = {1.0, 1.0, 1.0, 1.0}, rest[4];
    std::copy(x + i, x + count, xr);
    std::copy(y + i, y + count, yr);
    hypot_avx2(xr, yr, rest, 4);
    std::copy(rest, rest + (count - i), out + i);
  }
}
#endif

using HypotKernel = void (*)(const double*, const double*, double*, std::size_t);

HypotKernel hypot_kernel() {
#if defined(__x86_64__) || defined(__i386__)
  static const HypotKernel kernel = pick_kernel<HypotKernel>(&hypot_avx2, &hypot_portable);
#else
  static const HypotKernel kernel = &hypot_portable;
#endif
  return kernel;
}

}  // namespace

void hypot(std::span<const double> x, std::span<const double> y, std::span<double> out) {
  hypot_kernel()(x.data(), y.data(), out.data(), std::min({x.size(), y.size(), out.size()}));
}

}  // namespace melvark::pmath
