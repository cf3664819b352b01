/*
 * Decodes, checks, repairs and encodes UTF-8, and folds and classifies single characters. The
 * functions that walk a text do so through read_utf8, stepping by the length it reports. That
 * length is at least 1 even for a fault, so each loop ends, and the size test in front of each
 * call keeps the empty text away from it. Encoding goes through append_utf8, which cannot emit an
 * ill-formed sequence. No state is kept between calls; case and class beyond ASCII are asked of
 * the platform layer.
 */
#include "melvark-core/formats/utf8.h"

#include <algorithm>

#include "melvark-core/platform/chars.h"

namespace melvark {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The first byte fixes the length and the second byte's range; each further byte adds six bits. E2
// 82 AC gives 0x2, then 0x82, then 0x20AC, with length 3.
Utf8Char read_utf8(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t want = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  // C0 and C1 could only begin overlong ASCII, so they fall to the last branch with stray
  // continuation bytes and F5 and above.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    want = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    want = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    want = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  std::size_t n = 1;
  for (; n < want && n < text.size(); ++n) {
    const auto b = static_cast<unsigned char>(text[n]);
    if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The byte that stopped the loop is not part of the fault: E2 82 41 reports length 2, and 41 is
  // then read as a letter.
  if (n < want) return {kReplacementChar, n, false};
  return {cp, want, true};
}

std::optional<std::size_t> utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII is stepped over here without a decoder call; the result would be the same.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = read_utf8(text.substr(i));
    if (!c.valid) return i;
    i += c.length;
  }
  return std::nullopt;
}

std::u32string code_points(std::string_view text, Repair rule) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = read_utf8(text.substr(i));
    if (c.valid || rule == Repair::kEachFault) {
      out += c.cp;
      i += c.length;
    } else {
      // Just one byte is consumed, so the rest of a broken sequence is read again: a trailing E2
      // 82 yields two characters here but one under kEachFault.
      out += rule == Repair::kLatin1 ? static_cast<char32_t>(static_cast<unsigned char>(text[i]))
                                     : kReplacementChar;
      ++i;
    }
  }
  return out;
}

std::string repaired_utf8(std::string_view text, Repair rule) {
  // Well-formed stretches are copied whole: most text has no fault at all.
  std::string out;
  // A first guess, not a bound: one bad byte can grow to the three bytes of U+FFFD.
  out.reserve(text.size());
  while (!text.empty()) {
    const std::optional<std::size_t> fault = utf8_fault(text);
    if (!fault) {
      out += text;
      break;
    }
    out += text.substr(0, *fault);
    text.remove_prefix(*fault);
    const Utf8Char c = read_utf8(text);
    if (rule == Repair::kEachFault) {
      append_utf8(out, kReplacementChar);
      text.remove_prefix(c.length);
    } else {
      append_utf8(out, rule == Repair::kLatin1
                           ? static_cast<char32_t>(static_cast<unsigned char>(text[0]))
                           : kReplacementChar);
      text.remove_prefix(1);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Encoding a surrogate would produce three bytes that read_utf8 itself rejects.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_of(std::span<const char32_t> cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += read_utf8(text.substr(i)).length;
  return n;
}

std::size_t byte_after_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += read_utf8(text.substr(at)).length;
  return at;
}

std::size_t char_start(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  // A character has at most three continuation bytes.
  std::size_t back = at;
  while (back > 0 && at - back < 3 && continuation(static_cast<unsigned char>(text[back]))) --back;
  // The character found may end before `at`: in 41 80 with `at` 1 the walk reaches 0, but that
  // letter is one byte long, so the stray byte is its own start.
  return back + read_utf8(text.substr(back)).length > at ? back : at;
}

char32_t lower_case(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
  return platform::system_lower_case(cp);
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = read_utf8(text.substr(i));
    if (!c.valid) {
      // Copied raw, not through append_utf8, which would turn every fault into the same U+FFFD.
      out += text.substr(i, c.length);
    } else if (c.cp == 0x130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, lower_case(c.cp));
    }
    i += c.length;
  }
  return out;
}

bool letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return platform::system_letter_or_digit(cp);
}

bool white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace melvark
