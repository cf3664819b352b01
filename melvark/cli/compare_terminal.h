// The listening screen on the process's own terminal, through ncurses: raw input (Ctrl+C is a
// key, not a signal), the alternate screen, mouse reports with drags (xterm's button-event
// mode), and colours as the terminal has them: RGB where it shows true colour (its terminfo
// says so, or COLORTERM does and a "-direct" entry of its family exists), else the nearest
// entry of its palette.
//
// Lifecycle, in call order:
//   ConsoleTerminal::open()   arms the terminal guard (platform/terminal_guard.h), then takes
//                             the terminal over
//   area / draw / poll        the screen's loop
//   stop_signal()             a stop signal that ended the loop, for the caller to end with
//                             once everything else is dropped
//   ~ConsoleTerminal          mouse reporting off, the terminal's mode and main screen back, then
//                             the guard disarmed (standard error's text shown)
#pragma once

#include <memory>

#include "melvark/cli/compare_screen.h"

namespace melvark::compare {

class ConsoleTerminal final : public Terminal {
 public:
  static Result<std::unique_ptr<ConsoleTerminal>> open();
  ~ConsoleTerminal() override;

  Rect area() override;
  Status draw(const std::vector<Line>& lines, Rect area) override;
  Result<std::optional<Input>> poll(std::chrono::milliseconds wait) override;
  bool stop_requested() const override { return stop_signal() != 0; }
  int stop_signal() const;

  struct State;

 private:
  explicit ConsoleTerminal(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace melvark::compare
