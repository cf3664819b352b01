// The window program's command line: its own options, the sound options folded in after
// --midi-out, --settings, then the video options, in that order (which is also the help's).
//
// Call flow: `parse_window_args` builds the command (`augment_window_args`), parses the process's
// arguments, reads them back (`read_window_args`) and hands the preset over to a video request
// made at start. Help and the version end the program with 0 on standard output; a usage error
// ends it with 2 on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/window/live_args.h"

namespace CLI {
class App;
}

namespace melvark {

// The video options: a song video made at start, as the composing program asks for one. Each
// field is empty when its option is not given; the values are checked when the request is made.
struct MakeVideoArgs {
  std::optional<std::filesystem::path> make_video;  // the MIDI file of the video
  std::optional<std::string> title;
  std::optional<std::string> second_line;
  std::optional<std::string> colors;
  std::optional<std::string> shape;
  std::optional<std::string> folder;
  std::optional<std::string> tag;
  std::optional<std::string> end_card;
  std::optional<std::string> progress_bar;
  std::optional<std::filesystem::path> picture;
  std::optional<int64_t> picture_position;
  std::optional<std::string> note_color;
  std::optional<uint16_t> reply_port;
  // No option of its own: `--preset` as typed, moved here when a video is asked for.
  std::optional<std::string> preset;

  // Declares the options; all but --shape and --reply-port need --make-video.
  static void augment_args(CLI::App& command);
  static Result<MakeVideoArgs> from_arg_matches_mut(const CLI::App& command);
};

// Everything the window's command line gives: what the application reads, and the video options
// it does not hold yet.
struct WindowArgs {
  LiveArgs live;
  MakeVideoArgs video;
};

// Adds the window's options to a command: FILE, --midi-in, --delay, --osc-in, --silent,
// --exclusive, --midi-out, the sound options, --settings, the video options; then help and
// version (from `WindowCli`) last.
void augment_window_args(CLI::App& command);
// Reads a parsed command back. `LiveArgs::home` stays empty: start-up fills it. FILE,
// --make-video and --picture come back as whole paths, made against the working folder.
Result<WindowArgs> read_window_args(const CLI::App& command);

// How a command line ends: with the arguments to start with, or at once with an exit code and
// the text to print.
struct WindowParse {
  std::optional<WindowArgs> args;  // present when the program is to start
  uint8_t exit_code = 0;           // 0 after help or the version, 2 after a usage error
  std::string out;                 // help and version text, for standard output
  std::string err;                 // a usage error, for standard error
};

// `args` as the process got them, the program's path first.
WindowParse parse_window_args(const std::vector<std::string>& args);

}  // namespace melvark
