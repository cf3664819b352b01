// The console tool `corvane-cli`: its command line and the entry that runs one command per
// process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "melvark-core/result.h"
#include "melvark/listing.h"
#include "melvark/render_cmd.h"
#include "melvark/room_cmd.h"

namespace melvark {

using Command =
    std::variant<RenderArgs, RoomArgs, PresetsArgs, ParamsArgs, LoudnessArgs, SelectionsArgs>;

// A parsed command line: the command to run, or the exit code the parser ended with after
// printing help, the version or a usage error.
struct Parsed {
  std::optional<Command> command;
  uint8_t exit_code = 0;
};

// `args` as the process got them, the program's path first.
Parsed parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);

// Runs the command and returns the process's exit code: 0 for success, help and version; 1 for
// failures of `params`, `loudness` and the set-up of `render`; 2 for every other failure and
// for command-line errors. Results go to `out`, progress and failures to `err`.
uint8_t main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
uint8_t main(int argc, const char* const* argv);

namespace cli {

enum class NumberType { U8, U32, U64, Size, F32, F64 };

// A check made while parsing that a value is a decimal number of that type (floats finite).
CLI::Validator number(NumberType type);

// The value of an option checked with `number` (its default when not given).
template <typename T>
Result<T> number_value(const CLI::App& command, const std::string& name);
// Present only when the option was given.
template <typename T>
Result<std::optional<T>> optional_number(const CLI::App& command, const std::string& name);

// The parser's text for a field missing at reading time.
Error missing(std::string_view id);

}  // namespace cli
}  // namespace melvark
