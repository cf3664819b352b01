#include "melvark-core/platform/env.h"

#include <cstdlib>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {

// The wide environment: values with letters outside the ANSI code page (a user name with 漢字 in
// TEMP or APPDATA) arrive whole.
std::optional<std::string> env(std::string_view name) {
  const wchar_t* value = ::_wgetenv(wide_of(name).c_str());
  if (!value) return std::nullopt;
  return utf8_of(value);
}

}  // namespace melvark::platform
