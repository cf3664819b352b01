#include "melvark/window/time_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <clocale>
#include <cwctype>

#include <fmt/format.h>

namespace melvark::live {

std::string mmss(double seconds) {
  if (std::isnan(seconds)) return "0:00.0";
  if (seconds < 0) return fmt::format("0:{:04.1f}", std::fmod(seconds, 60.0));
  // Rounded to tenths once, as the text would round it, then split: seconds and minutes can no
  // longer disagree about a carry (59.97 is 1:00.0, never 0:60.0). A billion years is plenty.
  const std::string tenths_text = fmt::format("{:.1f}", std::min(seconds, 3.0e16));
  std::string digits;
  for (char c : tenths_text) {
    if (c != '.') digits += c;
  }
  int64_t tenths = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), tenths);
  const int64_t minutes = tenths / 600;
  const int64_t rest = tenths % 600;
  return fmt::format("{}:{:02}.{}", minutes, rest / 10, rest % 10);
}

namespace {

// The length of the well-formed UTF-8 sequence at `i` and its code point; 0 for a faulty one.
std::size_t sequence_at(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t more = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    more = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    more = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    more = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= more; ++k) {
    if (i + k >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return more + 1;
}

bool letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace

std::string file_word(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = sequence_at(name, i, cp);
    if (n == 0) {
      ++i;  // a faulty byte is no letter
      continue;
    }
    if (cp == ' ') {
      out += '_';
    } else if (cp == '-' || cp == '_' || letter_or_digit(cp)) {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  return out.empty() ? std::string("untitled") : out;
}

}  // namespace melvark::live
