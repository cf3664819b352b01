// The commands that play live (`play`, `compare`, `send`) need sound devices, MIDI ports and a
// full-screen terminal, which the Windows build does not have yet. Their command lines are taken
// as they come, and a run says plainly that the command is missing and what works meanwhile.
#include <CLI/CLI.hpp>

#include "melvark/cli/compare_cmd.h"
#include "melvark/cli/play_cmd.h"
#include "melvark/cli/send_cmd.h"

namespace melvark {
namespace {

Status not_yet(std::string_view command) {
  return fail(
      "{} is not in this Windows build yet: it needs live sound and MIDI, which come in a later "
      "version; `corvane-cli render` makes an audio file of a MIDI file meanwhile",
      command);
}

}  // namespace

void PlayArgs::augment_args(CLI::App& command) { command.allow_extras(); }
Result<PlayArgs> PlayArgs::from_arg_matches_mut(const CLI::App&) { return PlayArgs{}; }
Status play_live(PlayArgs, std::ostream&, std::ostream&, std::shared_ptr<PictureReader>) {
  return not_yet("play");
}

void CompareArgs::augment_args(CLI::App& command) { command.allow_extras(); }
Result<CompareArgs> CompareArgs::from_arg_matches_mut(const CLI::App&) { return CompareArgs{}; }
Status run_compare(const CompareArgs&, std::ostream&, std::ostream&) {
  return not_yet("compare");
}

void augment_send_args(CLI::App& command) { command.allow_extras(); }
Result<SendArgs> send_args_from(const CLI::App&) { return SendArgs{}; }
Status send_with(const SendArgs&, std::ostream&, std::ostream&) { return not_yet("send"); }

}  // namespace melvark
