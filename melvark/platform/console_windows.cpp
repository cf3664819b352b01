#include "melvark/platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  // Texts with é, 漢字 or an emoji reach the console as written (the code page is the
  // console's, so a later program in the same console gets it too, as with chcp 65001).
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(utf8_of(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace melvark::platform
