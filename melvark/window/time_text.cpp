#include "melvark/window/time_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "melvark-core/formats/utf8.h"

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

std::string file_word(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char c = read_utf8(name.substr(i));
    if (!c.valid) {
      ++i;  // a faulty byte is no letter
      continue;
    }
    const char32_t cp = c.cp;
    const std::size_t n = c.length;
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
