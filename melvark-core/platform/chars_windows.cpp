#include "melvark-core/platform/chars.h"

#include <windows.h>

namespace melvark::platform {
namespace {

// The code point as UTF-16: one unit, or a surrogate pair beyond the first plane.
int utf16_of(char32_t cp, wchar_t (&out)[2]) {
  if (cp < 0x10000) {
    out[0] = static_cast<wchar_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

}  // namespace

char32_t system_lower_case(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t in[2], out[4];
  const int n = utf16_of(cp, in);
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr,
                                  nullptr, 0);
  // Only a mapping to one character of the same form counts as a simple mapping.
  if (got == 1 && n == 1) return out[0];
  if (got == 2 && n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return cp;
}

bool system_letter_or_digit(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  wchar_t in[2];
  WORD types[2] = {};
  const int n = utf16_of(cp, in);
  if (!::GetStringTypeW(CT_CTYPE1, in, n, types)) return false;
  return (types[0] & (C1_ALPHA | C1_DIGIT)) != 0;
}

}  // namespace melvark::platform
