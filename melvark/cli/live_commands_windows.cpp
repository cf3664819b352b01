// The listening comparison (`compare`) needs a full-screen terminal, which the Windows build does
// not have yet. Its command line is taken as it comes, and a run says plainly that the command is
// missing and what works meanwhile.
#include <CLI/CLI.hpp>

#include "melvark/cli/compare_cmd.h"

namespace melvark {
namespace {

Status not_yet(std::string_view command) {
  return fail(
      "{} is not in this Windows build yet: it needs a full-screen console, which comes in a "
      "later version",
      command);
}

}  // namespace

void CompareArgs::augment_args(CLI::App& command) { command.allow_extras(); }
Result<CompareArgs> CompareArgs::from_arg_matches_mut(const CLI::App&) { return CompareArgs{}; }
Status run_compare(const CompareArgs&, std::ostream&, std::ostream&) {
  return not_yet("compare");
}

}  // namespace melvark
