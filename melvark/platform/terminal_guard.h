// Keeps a full-screen terminal program from leaving the terminal broken, however it ends.
//
// Lifecycle, in call order:
//   TerminalGuard::arm()         saves the terminal's mode, takes over the stop and fault signals
//                                and sets standard error aside (below)
//   ... the program takes the terminal over: raw mode, alternate screen, mouse ...
//   set_restore(bytes)           what gives the terminal back, once the program knows it
//   stop_signal()                polled by the program's loop
//   ... the program gives the terminal back ...
//   ~TerminalGuard               puts back the mode, the signal handlers and standard error, and
//                               shows what was written to standard error meanwhile
//
// While armed:
// - SIGINT, SIGTERM and SIGHUP only note the signal, so the program's loop can end the usual way
//   (and silence what it plays); a second one gives the terminal back at once and ends the process.
// - SIGABRT, SIGSEGV, SIGBUS, SIGFPE and SIGILL (a fatal error) give the terminal back at once:
//   `restore` (the terminal's own byte strings that leave the alternate screen, end mouse
//   reporting and show the cursor) is written to it and the saved mode set, then the signal goes
//   on to its default action.
// Standard output must be a terminal: the program draws there and the mode is saved there.
// - Standard error, when it is a terminal, writes into a temporary file, so that nothing lands
//   on the screen; the file is copied to the real standard error when the terminal is given back,
//   also on a fatal error, whose message is then readable.
// One guard at a time per process.
#pragma once

#include <memory>
#include <string_view>

#include "melvark-core/result.h"

namespace melvark::platform {

class TerminalGuard {
 public:
  // Fails when standard output is not a terminal, or when a guard is armed already.
  static Result<std::unique_ptr<TerminalGuard>> arm();
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // The terminal's byte strings that leave the alternate screen, end mouse reporting, show the
  // cursor and reset the colours; written only on a fatal error (the program itself gives the
  // terminal back otherwise). Cut at 512 bytes.
  void set_restore(std::string_view restore);

  // The stop signal that arrived (SIGINT, SIGTERM or SIGHUP), or 0.
  int stop_signal() const;
  // Ends the process by `signal` with its default action, for a program that has cleaned up
  // after a stop signal, so that its parent sees how it ended.
  [[noreturn]] static void die_of(int signal);

 private:
  TerminalGuard() = default;
};

}  // namespace melvark::platform
