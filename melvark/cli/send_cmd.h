// The console tool's `send` command: a MIDI file played to a MIDI output port, for any
// instrument listening there, until the song ends or a key is pressed.
#pragma once

#include <iosfwd>

#include "melvark-core/result.h"
#include "melvark/live/midi_out.h"

namespace CLI {
class App;
}

namespace melvark {

// Declares the options of `SendArgs` on the `send` subcommand.
void augment_send_args(CLI::App& command);
// Reads them back once the command line is parsed. INPUT may be left out only with --list.
Result<SendArgs> send_args_from(const CLI::App& command);

// Runs `send` with the keys of the terminal on standard input. Port names go to `out`, the start
// line to `err`. An ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) that arrives while the song
// plays ends it as a key would; once the port is silenced and the terminal given back, the signal
// is raised again so the process still dies of it.
Status send_with(const SendArgs& args, std::ostream& out, std::ostream& err);

}  // namespace melvark
