// The console tool's `room` command: a reverb setting's impulse responses written to a WAV file
// for measuring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "melvark-core/result.h"

namespace CLI {
class App;
}

namespace melvark {

struct RoomArgs {
  std::optional<std::string> kind;  // a reverb type's name, any case
  std::vector<std::string> sets;    // "KEY=VALUE", in command-line order
  std::string output;
  uint32_t rate = 48000;
  uint64_t seed = 1;

  // Declares the options on the `room` subcommand.
  static void augment_args(CLI::App& command);
  // Reads them back once the command line is parsed.
  static Result<RoomArgs> from_arg_matches_mut(const CLI::App& command);
};

// Writes 32-bit float responses: four channels for a room (left side at the left and right
// microphone, then the right side at the two), two for the plain generator. Prints nothing.
Status write_room(RoomArgs args);

}  // namespace melvark
