/*
 * Declares and reads the options of `send`, and joins its run to the terminal. The values are
 * copied into a SendArgs once CLI11 has parsed the command line. For the run, an object owning the
 * raw terminal is handed to run_send; when that returns, the terminal is given back before a
 * caught signal is raised again.
 */
#include "melvark/cli/send_cmd.h"

#include <csignal>
#include <memory>
#include <ostream>

#include <CLI/CLI.hpp>

#include "melvark/options.h"
#include "melvark/platform/terminal.h"

namespace melvark {
namespace {

// The keys `send` waits for: the terminal on standard input, in raw mode while the song plays.
class TerminalKeys final : public KeyWait {
 public:
  Status enter_raw() override {
    Result<std::unique_ptr<platform::RawTerminal>> raw = platform::RawTerminal::enter();
    if (!raw) return std::move(raw).take_error();
    terminal_ = std::move(*raw);
    // Stays true after leave_raw drops the terminal, so the signal can still be asked for then.
    entered_ = true;
    return {};
  }
  void leave_raw() override { terminal_.reset(); }
  bool key_pressed(std::chrono::milliseconds timeout) override {
    // With no raw terminal held the answer is true at once, without waiting out the timeout.
    return !terminal_ || terminal_->key_pressed(timeout);
  }
  // The ending signal that stopped the song, 0 for none.
  int caught_signal() const { return entered_ ? platform::RawTerminal::caught_signal() : 0; }

 private:
  std::unique_ptr<platform::RawTerminal> terminal_;
  bool entered_ = false;
};

}  // namespace

void augment_send_args(CLI::App& command) {
  command.add_option("input", "MIDI file")->type_name("INPUT");
  command.add_option("--port", "MIDI output port (part of its name)")
      ->type_name("PORT")
      ->default_val(SendArgs{}.port);
  command.add_option("--from", "Start at this time (seconds, or minutes:seconds such as 0:35.8)")
      ->type_name("FROM")
      ->default_val(SendArgs{}.from);
  command.add_flag("--list")->description("List the MIDI output ports and exit");
}

Result<SendArgs> send_args_from(const CLI::App& command) {
  SendArgs args;
  args.list = command.get_option("--list")->count() > 0;
  const CLI::Option* input = command.get_option("input");
  if (input->count() > 0) {
    args.input = input->as<std::string>();
  } else if (!args.list) {
    return cli::missing("input");
  }
  // Both options have defaults, so they are read without asking whether they were given.
  args.port = command.get_option("--port")->as<std::string>();
  args.from = command.get_option("--from")->as<std::string>();
  return args;
}

Status send_with(const SendArgs& args, std::ostream& out, std::ostream& err) {
  TerminalKeys keys;
  Status status = run_send(args, out, err, keys);
  // Does nothing if the terminal was already given back. It must precede the raise, which can end
  // the process without running destructors.
  keys.leave_raw();
  if (const int sig = keys.caught_signal(); sig != 0) {
    err.flush();
    std::raise(sig);  // the handler from before raw mode: by default the process ends here
  }
  return status;
}

}  // namespace melvark
