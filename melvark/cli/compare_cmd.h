// The console tool's `compare` command: a listening comparison that plays several renders of a
// piece through the live player and switches between them instantly, at the same spot or from
// an origin; or, with --list, what it would play.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/platform/midi_ports.h"

namespace CLI {
class App;
}

namespace melvark {

struct CompareArgs {
  std::vector<std::string> paths;  // audio files or folders of them, in command-line order
  bool no_match = false;
  bool list = false;
  std::optional<std::string> origin;  // seconds or minutes:seconds, read by the run
  // Part of a MIDI output port's name: a through port (ALSA's own; on Windows a virtual cable).
  std::string midi_out = platform::default_output_port();
  bool no_midi = false;

  // Declares the options on the `compare` subcommand.
  static void augment_args(CLI::App& command);
  // Reads them back once the command line is parsed.
  static Result<CompareArgs> from_arg_matches_mut(const CLI::App& command);
};

// --list prints the pieces and versions to `out`; otherwise the listening screen runs on the
// process's terminal until q or Esc ("loading ..." goes to `err` first). A failure comes back as
// its message, printed by the caller after the terminal is restored. A stop signal (SIGINT,
// SIGTERM, SIGHUP) during the screen ends the run cleanly and then the process, by that signal.
Status run_compare(const CompareArgs& args, std::ostream& out, std::ostream& err);

}  // namespace melvark
