/*
 * Starts programs with CreateProcessW, after finding the executable with SearchPathW and joining
 * the arguments into the single command line Windows takes. A successful start returns an open
 * process handle, which wait_for closes, so each start must be followed by exactly one wait.
 * Background launches only report failure here.
 */
#include "melvark/platform/process.h"

#include <windows.h>

#include <fmt/format.h>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {
namespace {

// One argument quoted as the C runtime's parser (CommandLineToArgvW) reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are held back until the next character shows whether they need doubling: one
  // before a quote is written as three, then the quote.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring found_on_path(std::string_view program) {
  const std::wstring name = wide_of(program);
  wchar_t found[MAX_PATH + 1];
  const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH + 1, found, nullptr);
  // When the buffer is too small the result is the size needed, not a length, so a large value
  // means nothing usable was written.
  if (n == 0 || n > MAX_PATH) return {};
  return std::wstring(found, n);
}

// Starts the program; its standard error goes to `error_pipe` when given.
Result<PROCESS_INFORMATION> start(const std::vector<std::string>& argv, HANDLE error_pipe) {
  if (argv.empty()) return fail("cannot start a program without a name");
  const std::wstring exe = found_on_path(argv[0]);
  if (exe.empty()) return fail("cannot start {}: {}", argv[0], error_text(ERROR_FILE_NOT_FOUND));
  std::wstring line;
  for (const std::string& arg : argv) append_quoted(line, wide_of(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (error_pipe != nullptr) {
    // This flag makes all three handles count, so input and output are filled with the parent's
    // own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = error_pipe;
  }
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. Handles
  // are inherited only when there is a pipe to pass on.
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, error_pipe != nullptr, 0,
                        nullptr, nullptr, &startup, &process)) {
    return fail("cannot start {}: {}", argv[0], last_error_text());
  }
  ::CloseHandle(process.hThread);
  return process;
}

int wait_for(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  // Codes above the int range turn negative: 0xC0000005, an access violation, becomes -1073741819.
  return static_cast<int>(code);
}

}  // namespace

bool on_path(std::string_view program) { return !found_on_path(program).empty(); }

Result<int> run(const std::vector<std::string>& argv) {
  Result<PROCESS_INFORMATION> started = start(argv, nullptr);
  if (!started) return std::move(started).take_error();
  return wait_for(started->hProcess);
}

Result<Finished> run_capturing_errors(const std::vector<std::string>& argv) {
  // Both pipe ends start out inheritable; the read end is then withdrawn, so the program receives
  // just the write end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(last_error_text());
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  Result<PROCESS_INFORMATION> started = start(argv, write_end);
  ::CloseHandle(write_end);  // the child holds its own copy; reading ends when it exits
  if (!started) {
    ::CloseHandle(read_end);
    return std::move(started).take_error();
  }
  Finished finished;
  char buffer[4096];
  DWORD got = 0;
  // Once the last write end closes, ReadFile fails and the loop ends. Reading comes before waiting
  // because a full pipe would block the program.
  while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    finished.error_output.append(buffer, got);
  }
  ::CloseHandle(read_end);
  finished.code = wait_for(started->hProcess);
  return finished;
}

// Programs started in the background serve the window program's desktop services, which the
// Windows build does with the shell's own functions.
Status launch(const std::vector<std::string>& argv, std::function<void(int)>) {
  return fail("cannot start {} in the background: not in this Windows build yet",
              argv.empty() ? std::string("a program") : argv[0]);
}

// Fails with launch's message, and the callback is not called.
Status launch_reading_output(const std::vector<std::string>& argv,
                             std::function<void(int, std::string)>) {
  return launch(argv, {});
}

}  // namespace melvark::platform
