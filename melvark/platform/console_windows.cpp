#include "melvark/platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {

namespace {

// The last of the console's control handlers (part files are removed by one registered later,
// so called earlier): Ctrl+C and Ctrl+Break end the program with the status Windows gives a
// console program it ends for them, as a Linux program dies of SIGINT. Wine's own last handler
// would end it with status 0, which reads as success; closing the console, logging off and
// shutting down are left to the system.
BOOL WINAPI end_interrupted(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// The command line as the system keeps it, in UTF-16; `argv` when it cannot be split.
std::vector<std::string> wide_arguments(int argc, const char* const* argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(utf8_of(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  // Texts with é, 漢字 or an emoji reach the console as written (the code page is the
  // console's, so a later program in the same console gets it too, as with chcp 65001).
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCtrlHandler(end_interrupted, TRUE);
  return wide_arguments(argc, argv);
}

std::vector<std::string> window_arguments(int argc, const char* const* argv) {
  return wide_arguments(argc, argv);
}

}  // namespace melvark::platform
