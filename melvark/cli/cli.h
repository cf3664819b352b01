// The console tool `corvane-cli`: its command line and the entry that runs one command per
// process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/cli/compare_cmd.h"
#include "melvark/cli/listing.h"
#include "melvark/cli/play_cmd.h"
#include "melvark/cli/render_cmd.h"
#include "melvark/cli/room_cmd.h"
#include "melvark/cli/send_cmd.h"
#include "melvark/cli/video_cmd.h"

namespace melvark {

using Command = std::variant<RenderArgs, VideoArgs, PlayArgs, CompareArgs, SendArgs, RoomArgs, PresetsArgs,
                             ParamsArgs, LoudnessArgs, SelectionsArgs>;

// A parsed command line: the command to run, or the exit code the parser ended with after
// printing help, the version or a usage error.
struct Parsed {
  std::optional<Command> command;
  uint8_t exit_code = 0;
};

// `args` as the process got them, the program's path first.
Parsed parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);

// What the program hands down to its commands from layers the commands' own do not reach: the
// picture reader that `play --osc-in` answers "/mk/picture_color" with (none: every request is
// answered "failed").
struct Handed {
  std::shared_ptr<PictureReader> pictures;
};

// Runs the command and returns the process's exit code: 0 for success, help and version; 1 for
// failures of `params`, `loudness` and the set-up of `render`; 2 for every other failure and
// for command-line errors. Results go to `out`, progress and failures to `err`.
uint8_t main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const Handed& handed = {});
uint8_t main(int argc, const char* const* argv, const Handed& handed = {});

}  // namespace melvark
