// Raw key reading on the Windows console of standard input.
//
// Raw mode is the console's input mode without line input, echo and processed input, so keys
// arrive one at a time and Ctrl+C arrives as a key. Ways out that are not keys come through the
// console's control handler (Ctrl+Break, the console window closed, logoff, shut-down): the
// handler gives the input mode back at once and ends the wait as an ending signal would on Linux
// (SIGBREAK for Ctrl+Break, SIGTERM for the others). A console being closed ends the process
// when the handler returns, so the handler holds it back, up to a few seconds, while the program
// goes its whole way out (raw mode left, then the song's notes let go, then the process ended by
// the signal), not only until raw mode is left. Crashes need nothing: the input mode belongs to the console, which a new program
// or the shell sets again.
#include "melvark/platform/terminal.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include "melvark-core/base/fatal.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {

namespace {

struct RawState {
  HANDLE input = nullptr;
  DWORD saved = 0;
  HANDLE wake = nullptr;  // a manual-reset event, set by the control handler
};
RawState g_raw;
std::atomic<bool> g_active{false};
std::atomic<int> g_caught{0};

BOOL WINAPI on_control(DWORD type) {
  int sig = 0;
  switch (type) {
    case CTRL_C_EVENT: sig = SIGINT; break;  // only when processed input is back on
    case CTRL_BREAK_EVENT: sig = SIGBREAK; break;
    default: sig = SIGTERM; break;  // close, logoff, shut-down
  }
  ::SetConsoleMode(g_raw.input, g_raw.saved);
  int none = 0;
  g_caught.compare_exchange_strong(none, sig);
  ::SetEvent(g_raw.wake);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns (or 5 s on): the program's own way
    // out ends it sooner.
    ::Sleep(4000);
  }
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<RawTerminal>> RawTerminal::enter() {
  if (g_active.exchange(true)) fatal("terminal: raw mode entered while already in it");
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &saved)) {
    g_active = false;
    return fail("cannot put the terminal into raw mode: standard input is not a terminal");
  }
  g_raw.input = input;
  g_raw.saved = saved;
  g_raw.wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_caught = 0;
  if (g_raw.wake == nullptr) {
    const std::string why = last_error_text();
    g_active = false;
    return fail("cannot put the terminal into raw mode: {}", why);
  }
  // The handler before raw mode: a close in between finds the mode given back already.
  ::SetConsoleCtrlHandler(on_control, TRUE);
  const DWORD raw = saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                ENABLE_PROCESSED_INPUT);
  if (!::SetConsoleMode(input, raw)) {
    const std::string why = last_error_text();
    ::SetConsoleCtrlHandler(on_control, FALSE);
    ::CloseHandle(g_raw.wake);
    g_raw.wake = nullptr;
    g_active = false;
    return fail("cannot put the terminal into raw mode: {}", why);
  }
  return std::unique_ptr<RawTerminal>(new RawTerminal());
}

RawTerminal::~RawTerminal() {
  ::SetConsoleMode(g_raw.input, g_raw.saved);
  ::SetConsoleCtrlHandler(on_control, FALSE);
  // The handler may still run on its own thread and set `wake`: the event is small and is left
  // to the process's end rather than closed under it.
  g_raw.wake = nullptr;
  g_active = false;
}

bool RawTerminal::key_pressed(std::chrono::milliseconds timeout) {
  if (g_caught.load() != 0) return true;
  const ULONGLONG deadline =
      ::GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(timeout.count(), 0));
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const HANDLE handles[2] = {g_raw.input, g_raw.wake};
    const DWORD which = ::WaitForMultipleObjects(2, handles, FALSE, wait);
    if (which == WAIT_TIMEOUT) return false;
    if (which != WAIT_OBJECT_0) return true;  // the handler's wake-up, or the console failed
    // The console's input holds mouse, focus and size records too: only a key press counts.
    INPUT_RECORD records[32];
    DWORD got = 0;
    if (!::ReadConsoleInputW(g_raw.input, records, 32, &got)) return true;
    for (DWORD i = 0; i < got; ++i) {
      if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) return true;
    }
    if (wait == 0) return false;
  }
}

int RawTerminal::caught_signal() { return g_caught.load(); }

}  // namespace melvark::platform
