#include "melvark-core/platform/chars.h"

#include <locale.h>
#include <wctype.h>

namespace melvark::platform {
namespace {

// The C.UTF-8 locale for Unicode's case mapping and classes, made once; none when missing.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

char32_t system_lower_case(char32_t cp) {
  const locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool system_letter_or_digit(char32_t cp) {
  const locale_t loc = unicode_ctype();
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace melvark::platform
