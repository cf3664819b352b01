/*
 * Defines the options of the listening comparison, reads them back and runs it, either as a
 * printed list or as an interactive screen with sound. The files are collected, grouped into sets
 * of versions and loaded at the output's rate. For the screen, the first set's engine goes to a
 * player while its control cells stay shared with the screen, which steers the sound through them.
 * Start-up and shut-down follow a fixed order, so that nothing is heard before the volume is set
 * and the terminal is restored first.
 */
#include "melvark/cli/compare_cmd.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "melvark-core/cast.h"
#include "melvark/cli/compare_files.h"
#include "melvark/cli/compare_screen.h"
#include "melvark/cli/compare_terminal.h"
#include "melvark/options.h"
#include "melvark/live/midi_out.h"
#include "melvark/live/player.h"
#include "melvark/platform/terminal_guard.h"

namespace melvark {
namespace {

// The player's render-ahead lead: switches are heard this late, which a listener does not
// notice, and the output never runs dry while a piece loads.
constexpr double kDelayS = 0.1;
// The rate --list measures at when the sound card cannot say.
constexpr double kListRate = 48000;

Status list(const CompareArgs& args, std::ostream& out) {
  Result<double> device_rate = output_rate(OutputMode::Shared, 0);
  // A listing needs no sound output, so a failed query falls back to a fixed rate here, whereas
  // run_compare gives up on it.
  const double rate = device_rate ? *device_rate : kListRate;
  Result<std::vector<std::string>> files = compare::collect(args.paths);
  if (!files) return std::move(files).take_error();
  for (const compare::Set& set : compare::group(*files)) {
    // The first set that fails to load ends the listing with its error; the sets before it have
    // already been printed.
    Result<compare::Loaded> loaded = compare::load(set, rate, !args.no_match);
    if (!loaded) return std::move(loaded).take_error();
    out << fmt::format("{}  ({})\n", set.name, compare::clock_text(loaded->control.length, rate));
    const std::size_t count = std::min(set.versions.size(), loaded->gains_db.size());
    for (std::size_t i = 0; i < count; ++i) {
      out << fmt::format("  {}  {:24} {:+5.1f} dB  {}\n", i + 1, set.versions[i].label,
                         loaded->gains_db[i], set.versions[i].path);
    }
  }
  return {};
}

}  // namespace

void CompareArgs::augment_args(CLI::App& command) {
  command.add_option("paths", "Audio files (.flac, .wav) or folders of them")
      ->type_name("PATHS")
      ->expected(0, -1)
      ->allow_extra_args(true);
  command.add_flag("--no-match")
      ->description("Play the files at their own levels instead of matching their loudness");
  command.add_flag("--list")->description(
      "List the pieces and versions (length, gain applied to match loudness) and exit");
  // The time is kept as text and gets no check from the parser; run_compare reads it and refuses
  // what parse_time cannot understand.
  command
      .add_option("--origin",
                  "Start with the origin at this time (seconds, or minutes:seconds such as 1:04.2)")
      ->type_name("ORIGIN");
  command
      .add_option("--midi-out",
                  "MIDI output port (part of its name) for the \"MIDI out\" version of pieces "
                  "whose MIDI file lies beside the renders")
      ->type_name("MIDI_OUT")
      ->default_val(CompareArgs{}.midi_out);
  command.add_flag("--no-midi")->description("No \"MIDI out\" version");
}

// Looks options up by the names augment_args gave them, so a rename has to be made in both. An
// option that was never defined is reported through cli::missing, except --origin, which is then
// just left unset.
Result<CompareArgs> CompareArgs::from_arg_matches_mut(const CLI::App& command) {
  CompareArgs args;
  args.paths = command.get_option("paths")->results();
  const auto flag = [&](const char* name, const char* id, bool& value) -> Status {
    const CLI::Option* option = command.get_option_no_throw(name);
    if (!option) return cli::missing(id);
    value = option->count() > 0;
    return {};
  };
  if (Status s = flag("--no-match", "no_match", args.no_match); !s)
    return std::move(s).take_error();
  if (Status s = flag("--list", "list", args.list); !s) return std::move(s).take_error();
  const CLI::Option* origin = command.get_option_no_throw("--origin");
  if (origin && origin->count() > 0) args.origin = origin->as<std::string>();
  // No count is needed here: when the option is not given, `as` yields the default set in
  // augment_args.
  const CLI::Option* midi_out = command.get_option_no_throw("--midi-out");
  if (!midi_out) return cli::missing("midi_out");
  args.midi_out = midi_out->as<std::string>();
  if (Status s = flag("--no-midi", "no_midi", args.no_midi); !s) return std::move(s).take_error();
  return args;
}

Status run_compare(const CompareArgs& args, std::ostream& out, std::ostream& err) {
  if (args.list) return list(args, out);
  err << "loading ...\n";
  err.flush();

  Result<std::vector<std::string>> files = compare::collect(args.paths);
  if (!files) return std::move(files).take_error();
  std::vector<compare::Set> sets = compare::group(*files);
  std::string status;
  if (!args.no_midi) status = compare::add_midi_out(sets, args.midi_out, ports());

  Result<double> rate = output_rate(OutputMode::Shared, 0);
  if (!rate) return std::move(rate).take_error();
  const bool matched = !args.no_match;
  // Loading the front set needs `sets` to hold at least one, and has to happen before `sets` is
  // moved into the screen.
  Result<compare::Loaded> first = compare::load(sets.front(), *rate, matched);
  if (!first) return std::move(first).take_error();
  // The versions wait in silence until the renderer has ramped to the comparing volume, so the
  // first block does not play them at the player's starting gain.
  const clips::ClipControl control = first->control;
  // The engine reads the same cells, so the pause must be set before the player takes the engine
  // over.
  control->paused.store(true);
  Result<std::unique_ptr<Player>> player =
      Player::start(std::move(first->engine), kDelayS, OutputMode::Shared, 0);
  if (!player) return std::move(player).take_error();
  {
    Stats& stats = *(*player)->stats;
    stats.volume.store(compare::kCompareVolumeDb);
    const uint64_t from = stats.rendered.load();
    // Waits until the rendered count has risen by 2048 since the volume was set, looking every 5
    // ms. After 200 tries, about a second, it goes on regardless, so a stalled output cannot hang
    // the start.
    for (int i = 0; i < 200 && stats.rendered.load() < from + 2 * 1024; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  control->paused.store(false);

  Status ended;
  int stop_signal = 0;
  {
    std::optional<std::string> midi_out;
    if (!args.no_midi) midi_out = args.midi_out;
    // The sets, the loaded piece and the status text move into the screen, so from here on the
    // cells are reached through app.control. Without a port name the screen gets an empty
    // optional.
    compare::ListeningScreen app(std::move(sets), std::move(*first), compare::player_link(**player),
                                 *rate, matched, std::move(midi_out), std::move(status));
    app.start_midi();

    if (args.origin) {
      const std::optional<double> seconds = parse_time(*args.origin);
      if (!seconds) return fail("--origin: cannot read '{}' as a time", *args.origin);
      const uint64_t last = app.control.length > 0 ? app.control.length - 1 : 0;
      // 1:30 at 48000 Hz is 90 s, or frame 4320000; a time past the end is held to the last frame
      // of sound.
      const uint64_t t = std::min(saturate_cast<uint64_t>(*seconds * *rate), last);
      // Both cells are needed: the engine looks at `origin` only when the version changes, while
      // `seek` makes the jump now.
      app.control->origin.store(t);
      app.control->seek.store(t);
    }

    Result<std::unique_ptr<compare::ConsoleTerminal>> terminal = compare::ConsoleTerminal::open();
    if (!terminal) return std::move(terminal).take_error();
    ended = compare::run_screen(app, **terminal);
    // The signal has to be read before the reset on the next line destroys the terminal object
    // that holds it.
    stop_signal = (*terminal)->stop_signal();
    terminal->reset();  // the terminal is given back before anything else is dropped
  }
  player->reset();  // after the screen's MIDI sender, which silenced its port on the way out
  // A stop signal is acted on only now, when the terminal, the screen and the player have been
  // released, and it takes precedence over the status in `ended`.
  if (stop_signal != 0) platform::TerminalGuard::die_of(stop_signal);
  return ended;
}

}  // namespace melvark
