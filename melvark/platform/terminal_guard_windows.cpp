// Keeps a full-screen console program from leaving the Windows console broken, however it ends.
//
// What is kept and given back: the console's input and output modes (the screen turns on
// virtual-terminal processing and takes raw input), and standard error, which writes into a
// temporary file while the screen is up when it is a console too.
//
// Ways out that are not the program's own come through the console's control handler:
// Ctrl+C (when it arrives as a signal: with processed input back on, or through Wine's terminal)
// and Ctrl+Break only note the stop, so the program's loop ends the usual way and silences what
// it plays; a second one gives the console back at once and ends the process. Closing the
// console window, logging off and shutting down note the stop too, and then hold the system
// back a few seconds (it ends the process when the handler returns) while the program goes its
// way out: the console given back, the sound and the MIDI port silenced, `die_of` at the end.
// Fatal errors (abort, an access violation, an illegal instruction, a floating-point trap) reach
// the C library's signal handlers: they give the console back and end the process.
#include "melvark/platform/terminal_guard.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {
namespace {

constexpr std::array<int, 4> kFaultSignals = {SIGABRT, SIGSEGV, SIGILL, SIGFPE};
// How long a closing console waits for the program's own way out; the system allows 5 s.
constexpr DWORD kCloseWaitMs = 4000;

std::atomic<bool> g_armed{false};
std::atomic<int> g_stop{0};
std::atomic<bool> g_given_back{false};
char g_restore[512];
std::atomic<std::size_t> g_restore_length{0};
HANDLE g_out = nullptr;  // the console the screen is drawn on
DWORD g_out_mode = 0;
HANDLE g_in = nullptr;  // the console's input, when standard input is one
DWORD g_in_mode = 0;
// Set by die_of, the program's last step; a closing handler waits on it. Never closed: the
// handler may wait on it on its own thread until the process ends.
HANDLE g_finished = nullptr;
int g_real_stderr = -1;  // standard error's descriptor while it is set aside
HANDLE g_real_stderr_handle = nullptr;
HANDLE g_stderr_file = nullptr;  // the temporary file it writes to meanwhile
using Handler = void (*)(int);
std::array<Handler, kFaultSignals.size()> g_old_fault{};

void write_all(HANDLE to, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 16));
    if (!::WriteFile(to, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

// Standard error back to the console, with what was written meanwhile.
void give_back_stderr() {
  if (g_real_stderr < 0) return;
  std::fflush(stderr);
  ::_dup2(g_real_stderr, 2);
  ::SetStdHandle(STD_ERROR_HANDLE, g_real_stderr_handle);
  LARGE_INTEGER zero{};
  if (::SetFilePointerEx(g_stderr_file, zero, nullptr, FILE_BEGIN)) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(g_stderr_file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      write_all(g_real_stderr_handle, buffer, got);
    }
  }
  ::CloseHandle(g_stderr_file);  // marked to be deleted on close
  ::_close(g_real_stderr);
  g_stderr_file = nullptr;
  g_real_stderr = -1;
}

// The console back at once, from a handler; runs once.
void give_back_now() {
  if (!g_armed.load() || g_given_back.exchange(true)) return;
  // The restoring bytes first, while the console still reads them as sequences.
  write_all(g_out, g_restore, g_restore_length.load());
  ::SetConsoleMode(g_out, g_out_mode);
  if (g_in) ::SetConsoleMode(g_in, g_in_mode);
  give_back_stderr();
}

BOOL WINAPI on_guard_control(DWORD type) {
  const int sig = type == CTRL_C_EVENT ? SIGINT : type == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
  int none = 0;
  if (!g_stop.compare_exchange_strong(none, sig)) {
    // Asked twice: the program has not come round to stopping; end now.
    give_back_now();
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(g_finished, kCloseWaitMs);
    give_back_now();  // the program did not get there in time
  }
  return TRUE;
}

extern "C" void on_guard_fault_signal(int sig) {
  give_back_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// A temporary file that goes away when it is closed; null when none could be made.
HANDLE temporary_file() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return nullptr;
  wchar_t name[MAX_PATH + 1];
  if (::GetTempFileNameW(folder, L"mkr", 0, name) == 0) return nullptr;
  const HANDLE file = ::CreateFileW(
      name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool is_console(HANDLE handle, DWORD* mode) {
  DWORD ignored = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, mode ? mode : &ignored);
}

// Standard error into a temporary file while it is a console, so nothing lands on the screen.
void set_stderr_aside() {
  const HANDLE real = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!is_console(real, nullptr)) return;
  const HANDLE file = temporary_file();
  if (!file) return;
  HANDLE for_crt = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &for_crt, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    ::CloseHandle(file);
    return;
  }
  // Text mode, as the console's own descriptor writes: line ends reach the console unchanged.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(for_crt), _O_TEXT);
  const int saved = fd >= 0 ? ::_dup(2) : -1;
  std::fflush(stderr);
  if (fd < 0 || saved < 0 || ::_dup2(fd, 2) != 0) {
    if (saved >= 0) ::_close(saved);
    if (fd >= 0) ::_close(fd); else ::CloseHandle(for_crt);
    ::CloseHandle(file);
    return;
  }
  ::_close(fd);  // descriptor 2 holds its own copy
  ::SetStdHandle(STD_ERROR_HANDLE, file);
  g_real_stderr = saved;
  g_real_stderr_handle = real;
  g_stderr_file = file;
}

}  // namespace

Result<std::unique_ptr<TerminalGuard>> TerminalGuard::arm() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD out_mode = 0;
  if (!is_console(out, &out_mode)) return fail("standard output is not a console");
  if (g_armed.exchange(true)) return fail("the console is taken over already");
  g_stop.store(0);
  g_given_back.store(false);
  g_restore_length.store(0);
  g_out = out;
  g_out_mode = out_mode;
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  g_in = is_console(in, &g_in_mode) ? in : nullptr;
  if (!g_finished) g_finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

  set_stderr_aside();
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    g_old_fault[i] = std::signal(kFaultSignals[i], on_guard_fault_signal);
  }
  ::SetConsoleCtrlHandler(on_guard_control, TRUE);
  return std::unique_ptr<TerminalGuard>(new TerminalGuard());
}

TerminalGuard::~TerminalGuard() {
  ::SetConsoleCtrlHandler(on_guard_control, FALSE);
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    std::signal(kFaultSignals[i], g_old_fault[i] ? g_old_fault[i] : SIG_DFL);
  }
  if (!g_given_back.exchange(true)) {
    ::SetConsoleMode(g_out, g_out_mode);
    if (g_in) ::SetConsoleMode(g_in, g_in_mode);
    give_back_stderr();
  }
  g_armed.store(false);
}

void TerminalGuard::set_restore(std::string_view restore) {
  g_restore_length.store(0);
  const std::size_t n = std::min(restore.size(), sizeof g_restore);
  std::memcpy(g_restore, restore.data(), n);
  g_restore_length.store(n);
}

int TerminalGuard::stop_signal() const { return g_stop.load(); }

void TerminalGuard::die_of(int) {
  if (g_finished) ::SetEvent(g_finished);
  // The status Windows gives a console program it ends for Ctrl+C, Ctrl+Break or a closed
  // console, as a Linux program dies of its signal.
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace melvark::platform
