// The console tool's `video` command: one MIDI file to one song video (MP4), with every choice
// given as an option and nothing read from or written to the window's remembered choices.
//
// Call flow of run_video: theme -> MIDI check -> the output checked (not an input, a folder or
// a device) -> title, second line, made-with text -> picture look and crop position (only with
// a picture) -> note colour (given, else the picture's own, from the picture decoded once for
// the video too) -> videos folder (the output's, else "videos" in the user folder) -> sound ->
// make::make on this thread -> the made file renamed to the output -> one line on standard
// output. An ending signal during make::make removes its part files (the maker's `Unfinished`).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "melvark-core/result.h"
#include "melvark/sound.h"

namespace CLI {
class App;
}

namespace melvark {

struct VideoArgs {
  std::string input;
  std::optional<std::string> output;
  SoundArgs sound;
  std::optional<std::string> title;
  std::string second_line;
  std::string theme = "ambrell";
  bool landscape = false;
  bool no_tag = false;
  bool no_end_card = false;
  bool no_progress_bar = false;
  bool tarquel = false;
  bool software = false;
  std::optional<std::string> picture;
  std::string picture_look = "as-is";
  int64_t picture_position = 500;
  std::optional<std::string> note_color;

  // Declares the options on the `video` subcommand, the sound options after --output.
  static void augment_args(CLI::App& command);
  static Result<VideoArgs> from_arg_matches_mut(const CLI::App& command);
};

// Makes the video and prints its line on `out`; the failure's message otherwise (the entry
// prints it and ends with 2). A note that an existing output was replaced goes to `err`.
Status run_video(const VideoArgs& args, std::ostream& out, std::ostream& err);

}  // namespace melvark
