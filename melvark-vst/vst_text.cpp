/*
 * Converts text between UTF-8 and the fixed fields of the plug-in interface. Going out, the 8-bit
 * put_text copies bytes as they are, while the 16-bit one decodes a character at a time through
 * next_char and re-encodes it as UTF-16. Coming back, utf8_of joins surrogate pairs and appends
 * UTF-8. Bad input becomes U+FFFD in both 16-bit directions, so neither has an error to report.
 */
#include "melvark-vst/vst_text.h"
#include "melvark-core/formats/utf8.h"

#include <algorithm>
#include <cstring>

namespace melvark::vst {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character of UTF-8 at `at`, moving past it; a malformed sequence gives U+FFFD for
// its first byte.
char32_t next_char(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  // The mask keeps the payload bits of the lead byte: for C3 A9 the length is 2, C3 & 1F gives 3,
  // and (3 << 6) | 29 gives E9.
  char32_t c = length == 1 ? b0 : b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  return c;
}


}  // namespace

void put_text(char* field, std::size_t units, std::string_view text) {
  if (units == 0) return;
  std::memset(field, 0, units);
  std::memcpy(field, text.data(), std::min(text.size(), units - 1));
}

void put_text(char16_t* field, std::size_t units, std::string_view text) {
  if (units == 0) return;
  std::fill(field, field + units, u'\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = next_char(text, at);
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    const std::size_t need = c >= 0x10000 ? 2 : 1;
    // Stopping here, not skipping ahead to a shorter character, keeps the field an unbroken
    // beginning of the text.
    if (written + need > units - 1) break;
    if (need == 2) {
      // U+1F600 less 0x10000 is F600, giving D83D and then DE00.
      field[written++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      field[written++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      field[written++] = static_cast<char16_t>(c);
    }
  }
}

std::string utf8_of(const char16_t* text, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units && text[i] != 0; ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace melvark::vst
