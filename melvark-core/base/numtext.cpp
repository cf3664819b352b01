/*
 * Turns floating-point numbers into their shortest round-trip decimal text with std::to_chars,
 * which takes no notice of the locale. Each public function deals with NaN and infinities first,
 * then uses the fixed form or, in two of the forms, picks between fixed and scientific by
 * magnitude. Scientific text gets its exponent rewritten. No state is shared.
 */
#include "melvark-core/base/numtext.h"

#include <charconv>
#include <cmath>

namespace melvark {
namespace {

template <typename Float>
std::string non_finite(Float x) {
  // NaN has to be tested first: it fails every comparison and would otherwise come out as "inf".
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

template <typename Float>
std::string shortest(Float x, std::chars_format format) {
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto res = std::to_chars(buf, buf + sizeof buf, x, format);
  return std::string(buf, res.ptr);
}

// to_chars writes "2.5e-05" and "1e+16"; the system's form is "2.5e-5" and "1e16".
std::string system_exponent(const std::string& s) {
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  // Drops leading zeros but keeps one digit: "05" gives "5", and "00" gives "0".
  auto first = exponent.find_first_not_of('0');
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

template <typename Float>
std::string readable(Float x) {
  if (!std::isfinite(x)) return non_finite(x);
  // Only the magnitude is widened; x keeps its type, so a float gets a float's shortest digits.
  const double mag = std::fabs(static_cast<double>(x));
  if (mag == 0.0 || (mag >= 1e-6 && mag < 1e15)) return shortest(x, std::chars_format::fixed);
  return system_exponent(shortest(x, std::chars_format::scientific));
}

}  // namespace

std::string plain_number(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  return shortest(x, std::chars_format::fixed);
}

std::string debug_number(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  double mag = std::fabs(x);
  if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    std::string s = shortest(x, std::chars_format::fixed);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  return system_exponent(shortest(x, std::chars_format::scientific));
}

std::string readable_number(double x) { return readable(x); }
std::string readable_number(float x) { return readable(x); }

}  // namespace melvark
