// Raw key reading on the terminal of standard input, for console commands that run until any key
// is pressed.
//
// Lifecycle, in call order:
//   RawTerminal::enter()     raw mode on: keys arrive unechoed, one at a time, Ctrl+C among them
//   key_pressed(timeout)     as often as the command waits
//   ~RawTerminal             the terminal as it was, the signal handlers as they were
//
// The terminal is given back on every way out, not only by the destructor:
// - SIGINT, SIGTERM, SIGHUP and SIGQUIT (from `kill`, or a hang-up) restore it at once and end
//   the wait as a key would; `caught_signal` names the signal so the caller can raise it again
//   once it has cleaned up (after leaving raw mode), and the process still dies of it. A second
//   one ends the process at once. A signal that was ignored when raw mode began (nohup) stays
//   ignored.
// - SIGABRT, SIGSEGV, SIGBUS, SIGFPE and SIGILL restore it and then go on to the handler they
//   had before (by default: the process ends with a core).
// One raw terminal at a time per process.
#pragma once

#include <chrono>
#include <memory>

#include "melvark-core/result.h"

namespace melvark::platform {

class RawTerminal {
 public:
  // Fails when standard input is not a terminal, with the reason.
  static Result<std::unique_ptr<RawTerminal>> enter();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Waits up to `timeout` for a key; true when one came (its bytes are consumed), when an ending
  // signal arrived, or when the terminal went away.
  bool key_pressed(std::chrono::milliseconds timeout);
  // The ending signal that arrived during the latest raw mode, 0 when none did; still readable
  // once the terminal has been left.
  static int caught_signal();

 private:
  RawTerminal() = default;
};

}  // namespace melvark::platform
