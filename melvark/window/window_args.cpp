#include "melvark/window/window_args.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "melvark-core/platform/paths.h"
#include "melvark/desktop.h"
#include "melvark/options.h"
#include "melvark/sound.h"
#include "melvark/platform/device_words.h"

namespace melvark {
namespace {

constexpr const char* kName = "Corvane";

// The options that are read as lists; every other one may be given once.
bool repeatable(const CLI::Option& option) {
  const std::string& name = option.get_name();
  return name == "--set" || name == "--curve" || name == "--help";
}

std::optional<std::string> given_text(const CLI::App& command, const char* name) {
  const CLI::Option* option = command.get_option(name);
  if (option->count() == 0) return std::nullopt;
  return option->as<std::string>();
}

bool looks_negative_number(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

// A separate word beginning with "-" is taken for an option, not for the value of the option
// before it, except by --curve (bars below zero) and --picture-position (negative numbers).
// The parser would take any next word, so this is checked before it runs.
std::optional<std::string> hyphen_value_fault(const CLI::App& command,
                                              const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') continue;
    const bool long_form = word.starts_with("--");
    if (word.find('=') != std::string::npos || (!long_form && word.size() != 2)) continue;
    const CLI::Option* option = command.get_option_no_throw(word);
    if (!option || option->get_expected_min() == 0) continue;
    if (i + 1 >= args.size()) break;
    const std::string& next = args[i + 1];
    const std::string& name = option->get_name();
    const bool admitted =
        name == "--curve" || (name == "--picture-position" && looks_negative_number(next));
    if (next.size() > 1 && next[0] == '-' && !admitted) {
      return fmt::format(
          "{} needs a value, and '{}' is taken for an option; attach a value that begins with "
          "'-': {}={}",
          word, next, name, next);
    }
    ++i;
  }
  return std::nullopt;
}

// Paths typed on the command line are relative to the folder the program was started in. Made
// whole at once, they keep that meaning for everything later: a video of the open file, for one,
// must be named by its whole path. A path that cannot be made whole stays as typed.
std::filesystem::path whole_path(const std::string& typed) {
  const std::filesystem::path path = platform::path_of(typed);
  if (typed.empty()) return path;
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(path, ec);
  return ec ? path : whole;
}

}  // namespace

void MakeVideoArgs::augment_args(CLI::App& command) {
  CLI::Option* make_video =
      command
          .add_option("--make-video", "Make a song video of this MIDI file (Tarquel's Make video…)")
          ->type_name("FILE");
  auto needs_video = [&](const char* name, const char* value_name, const char* help) {
    return command.add_option(name)->description(help)->type_name(value_name)->needs(make_video);
  };
  needs_video("--title", "TITLE", "The video's title (with --make-video)");
  needs_video("--second-line", "SECOND_LINE", "The line under the title (with --make-video)");
  needs_video("--colors", "COLORS", "The colors: Ambrell, Warm or Light (with --make-video)");
  // Taken without --make-video too (and then of no effect), so it cannot need it in the parser;
  // the listing says it goes with --make-video all the same, as its neighbours' do.
  command.add_option("--shape", "The video's shape: vertical or landscape (with --make-video)")
      ->type_name("SHAPE")
      ->option_text("SHAPE Needs: --make-video");
  needs_video("--folder", "FOLDER",
              "Where the video goes: corvane (Corvane's own videos folder) or tarquel (Tarquel's "
              "videos folder) (with --make-video)");
  needs_video("--tag", "TAG",
              "The \"Made with\" line along the bottom: on or off (with --make-video)");
  needs_video("--end-card", "END_CARD", "The end card: on or off (with --make-video)");
  needs_video("--progress-bar", "PROGRESS_BAR",
              "The progress bar under the title: on or off (with --make-video)");
  needs_video("--picture", "FILE",
              "A JPEG or PNG picture behind the falling notes, by its whole path (with "
              "--make-video)");
  needs_video("--picture-position", "0..1000",
              "Which part of the picture the video shows, 0 to 1000 along the cropped direction "
              "(0 the left or top edge, 500 the middle, as when left out; out of range: clamped) "
              "(with --make-video)")
      ->check(cli::number(cli::NumberType::I64));
  needs_video("--note-color", "#RRGGBB",
              "The falling notes' and lit keys' colour with a picture: #RRGGBB, or colors (the "
              "theme's, as when left out) (with --make-video)");
  command
      .add_option("--reply-port",
                  "UDP port on 127.0.0.1 that the video's news (\"/mk/video\") is sent to")
      ->type_name("REPLY_PORT")
      ->check(cli::number(cli::NumberType::U16));
}

Result<MakeVideoArgs> MakeVideoArgs::from_arg_matches_mut(const CLI::App& command) {
  try {
    MakeVideoArgs out;
    if (std::optional<std::string> file = given_text(command, "--make-video"))
      out.make_video = whole_path(*file);
    out.title = given_text(command, "--title");
    out.second_line = given_text(command, "--second-line");
    out.colors = given_text(command, "--colors");
    out.shape = given_text(command, "--shape");
    out.folder = given_text(command, "--folder");
    out.tag = given_text(command, "--tag");
    out.end_card = given_text(command, "--end-card");
    out.progress_bar = given_text(command, "--progress-bar");
    if (std::optional<std::string> file = given_text(command, "--picture"))
      out.picture = whole_path(*file);
    Result<std::optional<int64_t>> position =
        cli::optional_number<int64_t>(command, "--picture-position");
    if (!position) return std::move(position).take_error();
    out.picture_position = *position;
    out.note_color = given_text(command, "--note-color");
    Result<std::optional<uint16_t>> reply = cli::optional_number<uint16_t>(command, "--reply-port");
    if (!reply) return std::move(reply).take_error();
    out.reply_port = *reply;
    return out;
  } catch (const CLI::Error& e) {
    return fail("{}", e.what());
  }
}

void augment_window_args(CLI::App& command) {
  // A positional is shown by its name: "FILE" is both.
  command.add_option("FILE", "MIDI file to open at start, ready to play (Space plays it)")->type_name("");
  command
      .add_option("--midi-in",
                  "MIDI input port to listen to at start (substring of its name); `m` changes it")
      ->type_name("MIDI_IN");
  command
      .add_option("--delay")
      ->description(fmt::format("Seconds between a note arriving and being heard (render-ahead "
                                "buffer); 20 ms, the shortest the player takes through {} (no "
                                "gaps there on busy songs)",
                                platform::mixer_words()))
      ->type_name("DELAY")
      ->default_val("0.02")
      ->check(cli::number(cli::NumberType::F64));
  command
      .add_option("--osc-in",
                  "UDP port on this machine to listen on for OSC notes and pedals (see the user "
                  "guide's \"MIDI out and OSC\"); "
                  "0 = off")
      ->type_name("OSC_IN")
      ->default_val("9325")
      ->check(cli::number(cli::NumberType::U16));
  command.add_flag("--silent")
      ->description("Render but send the audio nowhere (no sound device needed)")
      ->disable_flag_override();
  command.add_flag("--exclusive")
      ->description(fmt::format(
          "Take the sound card for this program alone ({}): what is played is heard sooner and "
          "the delay goes down to 15 ms, but no other program sounds on that device while the "
          "player runs",
          platform::exclusive_mode_words()))
      ->disable_flag_override();
  command
      .add_option("--midi-out",
                  "MIDI output port (its name, or part of it) chosen first in the MIDI out list, "
                  "where a file's notes go instead of to the engine, for another instrument to "
                  "play (else the one chosen last time)")
      ->type_name("MIDI_OUT");
  SoundArgs::augment_args(command);
  command
      .add_option("--settings")
      ->description(fmt::format("Keep the choices made between runs (MIDI in and out, the "
                                "output, the delay, the volume, the preset) in this file instead "
                                "of the usual one ({}): a test copy started beside the installed "
                                "one then leaves the installed one's choices as they were. None "
                                "in a host",
                                desktop::settings_file_words()))
      ->type_name("FILE");
  MakeVideoArgs::augment_args(command);
  // Help and version close the listing.
  command.set_help_flag("-h,--help", "Print this help message and exit");
  WindowCli::augment_args(command);
  for (CLI::Option* option : command.get_options()) {
    if (!repeatable(*option)) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
}

Result<WindowArgs> read_window_args(const CLI::App& command) {
  try {
    WindowArgs out;
    LiveArgs& live = out.live;
    if (std::optional<std::string> file = given_text(command, "FILE"))
      live.file = platform::text_of(whole_path(*file));
    live.midi_in = given_text(command, "--midi-in");
    Result<double> delay = cli::number_value<double>(command, "--delay");
    if (!delay) return std::move(delay).take_error();
    live.delay = *delay;
    Result<uint16_t> osc = cli::number_value<uint16_t>(command, "--osc-in");
    if (!osc) return std::move(osc).take_error();
    live.osc_in = *osc;
    live.silent = command.get_option("--silent")->count() > 0;
    live.exclusive = command.get_option("--exclusive")->count() > 0;
    live.midi_out = given_text(command, "--midi-out");
    Result<SoundArgs> sound = SoundArgs::from_arg_matches_mut(command);
    if (!sound) return std::move(sound).take_error();
    live.sound = std::move(sound).value();
    if (std::optional<std::string> settings = given_text(command, "--settings"))
      live.settings = *settings;
    Result<MakeVideoArgs> video = MakeVideoArgs::from_arg_matches_mut(command);
    if (!video) return std::move(video).take_error();
    out.video = std::move(video).value();
    return out;
  } catch (const CLI::Error& e) {
    return fail("{}", e.what());
  }
}

WindowParse parse_window_args(const std::vector<std::string>& args) {
  WindowParse parsed;
  CLI::App command("", kName);
  // A "/path" is a path, never a Windows-style option (CLI11's default on Windows).
  command.allow_windows_style_options(false);
  augment_window_args(command);
  // The preset as typed, before the preset option turns the default piano's display name into
  // its id: a video request carries the name the composing program sent. This transform is put
  // in front of the option's own, so it sees the word first.
  auto typed_preset = std::make_shared<std::optional<std::string>>();
  command.get_option("--preset")
      ->transform(
          [typed_preset](std::string value) {
            if (!*typed_preset) *typed_preset = value;
            return value;
          },
          "", "");

  auto usage_error = [&](const std::string& message) {
    parsed.exit_code = 2;
    parsed.err = message + "\nRun with --help for more information.\n";
    return parsed;
  };
  if (std::optional<std::string> fault = hyphen_value_fault(command, args))
    return usage_error(*fault);

  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    command.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = command.exit(e, out, err);
    parsed.exit_code = code == 0 ? 0 : 2;
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
  }
  Result<WindowArgs> read = read_window_args(command);
  if (!read) return usage_error(read.error());
  WindowArgs window = std::move(read).value();

  // A video asked for at start takes the preset with it; the window itself starts from the
  // default sound, so the request is known to come from the composing program.
  if (window.video.make_video && command.get_option("--preset")->count() > 0 && *typed_preset) {
    window.video.preset = **typed_preset;
    window.live.sound.preset = "default";
  } else {
    window.live.preset_given = command.get_option("--preset")->count() > 0;
  }
  parsed.args = std::move(window);
  return parsed;
}

}  // namespace melvark
