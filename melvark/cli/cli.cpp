/*
 * Turns the process's arguments into one command, runs it and maps the outcome to an exit code.
 * The words are first checked for mistakes the parser would accept, then parsed, then read into
 * the argument struct of the chosen subcommand. That struct travels as a `Command` variant to a
 * dispatcher, which calls the matching function with the output streams. A failure comes back as a
 * code and a message, and the outer entry writes the error line for it.
 */
#include "melvark/cli/cli.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "melvark-core/signal/loudness.h"
#include "melvark-core/platform/thread.h"
#include "melvark/options.h"
#include "melvark/version.h"

namespace melvark {
namespace {

constexpr const char* kName = "corvane-cli";

// The subcommands in their order, with their one-line descriptions.
constexpr std::array<std::pair<const char*, const char*>, 10> kSubcommands = {{
    {"render", "Render a MIDI file to FLAC or WAV"},
    {"video",
     "Make a song video of a MIDI file (.mp4: falling notes, the sound at -14 LUFS, the level "
     "Render writes at first)"},
    {"play", "Stream to the sound card: MIDI from a port (e.g. a virtual cable) or a file"},
    {"compare",
     "Compare rendered audio files: switch between versions instantly, at the same spot or from "
     "an origin"},
    {"send", "Play a MIDI file to a MIDI output port, for any instrument listening there"},
    {"room",
     "Write a reverb type's impulse responses to a WAV file, to hear the room or use it in "
     "a convolution reverb"},
    {"presets", "List built-in presets"},
    {"params",
     "List tweakable parameters with ranges and defaults (--json: also each one's label and "
     "panel on the screen, its hint line, Session Player's value and curve)"},
    {"loudness",
     "Measure audio files as the streaming services do: integrated loudness (LUFS) and true "
     "peak"},
    {"selections",
     "List the Piano, Style and Space choices (--piano, --style, --space; the player's three "
     "lists)"},
}};

// Some options are for Tarquel's sake; this says once who that is.
constexpr const char* kTarquelNote =
    "Tarquel, named by some options (render --band-level-db, video --tarquel), is the composing "
    "program that plays Corvane and asks it for renders and videos over OSC (play --osc-in).";

// One exit code for each kind of outcome, whichever command it comes from.
constexpr const char* kExitCodes =
    "Exit codes: 0 done (and --help, --version). 2 a mistake in the command line, whichever "
    "command: an unknown option, a value that is not a number or out of its range, options "
    "that cannot go together; nothing is done. 1 render, loudness or params could not use what "
    "they were given (a file, a preset, a sound setting). 2 any other failure: writing a file, a "
    "device, or a failure of the other commands.";

// Options whose value may be a separate word beginning with "-": negative levels, and curve
// bars that start below zero. Every other option takes such a word for the next option.
constexpr std::array<std::string_view, 4> kHyphenValues = {"--loudness", "--normalize",
                                                           "--band-level-db", "--curve"};

// A new subcommand needs a row in kSubcommands, a branch here for its options, one in read_command
// and one in run. Without the branch in read_command it parses and is then refused as not
// recognized.
std::unique_ptr<CLI::App> build_command_line() {
  auto app = std::make_unique<CLI::App>(
      "Corvane's renderer: MIDI in, audio out (offline render or live streaming)", kName);
  // Options are only ever "-x" or "--name": an absolute path such as /tmp/song.mid (Wine's way
  // to a Linux file) stays a path instead of an unknown "/tmp" option, which CLI11 otherwise
  // takes it for on Windows. Subcommands inherit this as they are made.
  app->allow_windows_style_options(false);
  std::string version = fmt::format("{} {}", kName, kVersion);
  for (const std::string& warning : older_library_warnings()) version += "\n" + warning;
  app->set_version_flag("-V,--version", version);
  app->require_subcommand(1);
  app->footer(fmt::format("{}\n\n{}", kExitCodes, kTarquelNote));
  for (const auto& [name, about] : kSubcommands) {
    CLI::App* sub = app->add_subcommand(name, about);
    // As a string_view the name is compared by its characters below; `==` between the table's
    // pointer and a literal would compare addresses.
    const std::string_view n = name;
    if (n == "render") {
      RenderArgs::augment_args(*sub);
    } else if (n == "video") {
      VideoArgs::augment_args(*sub);
    } else if (n == "play") {
      PlayArgs::augment_args(*sub);
    } else if (n == "compare") {
      CompareArgs::augment_args(*sub);
    } else if (n == "send") {
      augment_send_args(*sub);
    } else if (n == "room") {
      RoomArgs::augment_args(*sub);
    } else if (n == "presets") {
      sub->add_flag("--json")->description(
          "Machine-readable output, including every parameter value");
    } else if (n == "params") {
      sub->add_flag("--json")->description("Machine-readable output");
    } else if (n == "loudness") {
      sub->add_option("files", "Audio files (.flac, .wav)")
          ->type_name("FILES")
          ->expected(0, -1)
          ->allow_extra_args(true);
      sub->add_option("--to",
                      "Also say what bringing each to this loudness (LUFS) would take: the gain, "
                      "and how far the limiter would have to turn the peaks down to keep them "
                      "under -1 dB")
          ->type_name("TO")
          ->check(cli::number(cli::NumberType::F64));
      sub->add_flag("--json")->description("Machine-readable output");
    } else if (n == "selections") {
      sub->add_flag("--json")->description(
          "Machine-readable output, with every knob each choice sets");
    }
    // A single-valued option or flag given twice is a usage error.
    for (CLI::Option* option : sub->get_options()) {
      // These may be repeated or gather several values, so they keep the policy they were added
      // with; --help is the parser's own flag. The loop stands after the branches because it
      // reaches only options that already exist.
      if (option->get_name() == "--set" || option->get_name() == "--curve" ||
          option->get_name() == "files" || option->get_name() == "paths" ||
          option->get_name() == "--help") {
        continue;
      }
      option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
  }
  return app;
}

// CLI11 stores long names without their dashes, hence the "--" put back before the search. A short
// form resolves to the same Option, so it is admitted along with its long name.
bool admits_hyphen_value(const CLI::Option& option) {
  for (const std::string& name : option.get_lnames()) {
    if (std::find(kHyphenValues.begin(), kHyphenValues.end(), "--" + name) != kHyphenValues.end()) {
      return true;
    }
  }
  return false;
}

// What the parser lets through but the command line refuses: an unknown command word, and a
// separate word beginning with "-" as an option's value (the parser would take any next word).
// Such a word is taken for an option instead, except by the options above: a negative value
// elsewhere has to be attached ("--to=-14").
std::optional<std::string> command_line_fault(CLI::App& app, const std::vector<std::string>& args) {
  // Options are looked up in the app that owns them: the top-level one until the command word is
  // met, that subcommand afterwards.
  const CLI::App* current = &app;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // After "--" the words are positional whatever they begin with, so none of the rules here
    // apply to them.
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') {
      if (current == &app) {
        // The first word that is no option names the command; an unknown one is refused
        // before --help or --version could be answered.
        std::vector<CLI::App*> named =
            app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == word; });
        if (named.empty()) return fmt::format("unrecognized subcommand '{}'", word);
        current = named.front();
      }
      continue;
    }
    const bool long_form = word.starts_with("--");
    // "-o=x" gives -o the value "=x": a file named "=x" rather than a mistake told.
    if (!long_form && word.size() > 2 && word[2] == '=') {
      const CLI::Option* option = current->get_option_no_throw(word.substr(0, 2));
      if (option && option->get_expected_min() > 0) {
        const std::string value = word.substr(3);
        // The advice prefers the long name: "-o=x" leads to "--out=x" if the option is also called
        // --out, and to "-o x" if it has no long name.
        const std::string named =
            option->get_lnames().empty() ? word.substr(0, 2) + " " : "--" + option->get_lnames().front() + "=";
        return fmt::format(
            "{}: a short option takes its value without '=' (its value would be '{}'); write {}{}",
            word, word.substr(2), named, value);
      }
    }
    // A word such as "--to=-14" or "-ofile" already carries its value, or is a group of flags, so
    // the word after it is not examined as a value.
    if (word.find('=') != std::string::npos || (!long_form && word.size() != 2)) continue;
    const CLI::Option* option = current->get_option_no_throw(word);
    if (!option || option->get_expected_min() == 0) continue;
    if (i + 1 < args.size()) {
      const std::string& next = args[i + 1];
      // "--to -14" is refused with the advice "--to=-14", while "--loudness -14" passes because
      // kHyphenValues lists it. A lone "-" is accepted as a value.
      if (next.size() > 1 && next[0] == '-' && !admits_hyphen_value(*option)) {
        const std::string attached =
            option->get_lnames().empty() ? word : "--" + option->get_lnames().front();
        return fmt::format(
            "{} needs a value, and '{}' is taken for an option; attach a value that begins with "
            "'-': {}={}",
            word, next, attached, next);
      }
    }
    // Steps over the option's value, so that the next turn does not mistake it for the command
    // word, a positional or another option.
    ++i;
  }
  return std::nullopt;
}

// Needs an `app` that has parsed successfully. It can still fail, on values that are well formed
// but refused for what they say, and the caller reports that as a usage error with exit code 2.
Result<Command> read_command(const CLI::App& app) {
  std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) return fail("a subcommand is required but one was not provided");
  const CLI::App& sub = *chosen.front();
  const std::string& name = sub.get_name();
  auto json_flag = [&]() -> Result<bool> {
    const CLI::Option* json = sub.get_option_no_throw("--json");
    if (!json) return cli::missing("json");
    return json->count() > 0;
  };
  if (name == "render") {
    Result<RenderArgs> args = RenderArgs::from_arg_matches_mut(sub);
    if (!args) return std::move(args).take_error();
    return Command(std::move(args).value());
  }
  if (name == "video") {
    Result<VideoArgs> args = VideoArgs::from_arg_matches_mut(sub);
    if (!args) return std::move(args).take_error();
    return Command(std::move(args).value());
  }
  if (name == "play") {
    Result<PlayArgs> args = PlayArgs::from_arg_matches_mut(sub);
    if (!args) return std::move(args).take_error();
    return Command(std::move(args).value());
  }
  if (name == "compare") {
    Result<CompareArgs> args = CompareArgs::from_arg_matches_mut(sub);
    if (!args) return std::move(args).take_error();
    return Command(std::move(args).value());
  }
  if (name == "send") {
    Result<SendArgs> args = send_args_from(sub);
    if (!args) return std::move(args).take_error();
    return Command(std::move(args).value());
  }
  if (name == "room") {
    Result<RoomArgs> args = RoomArgs::from_arg_matches_mut(sub);
    if (!args) return std::move(args).take_error();
    return Command(std::move(args).value());
  }
  if (name == "presets" || name == "params" || name == "selections") {
    Result<bool> json = json_flag();
    if (!json) return std::move(json).take_error();
    if (name == "presets") return Command(PresetsArgs{*json});
    if (name == "params") return Command(ParamsArgs{*json});
    return Command(SelectionsArgs{*json});
  }
  if (name == "loudness") {
    LoudnessArgs args;
    args.files = sub.get_option("files")->results();
    Result<std::optional<double>> to = cli::optional_number<double>(sub, "--to");
    if (!to) return std::move(to).take_error();
    // There are two layers here: the Result says whether the text could be read, the optional
    // inside it whether --to was given. target_refusal is asked only about a target that was
    // given.
    if (*to) {
      if (std::optional<std::string> refusal = loudness::target_refusal("--to", **to)) return fail(*refusal);
    }
    args.to = *to;
    Result<bool> json = json_flag();
    if (!json) return std::move(json).take_error();
    args.json = *json;
    return Command(std::move(args));
  }
  return fail("the subcommand '{}' wasn't recognized", name);
}

void print_usage_error(const std::string& message, std::ostream& err) {
  err << message << "\nRun with --help for more information.\n";
}

// What run returns when a command did not succeed: the process's exit code, and the message
// without the "error: " that main puts before it.
struct Failure {
  uint8_t code;
  std::string message;
};

// The command is taken by non-const reference because some branches move its arguments out, so it
// can be run once and must not be read afterwards. An empty result means success.
std::optional<Failure> run(Command& command, std::ostream& out, std::ostream& err, const Handed& handed) {
  if (auto* render = std::get_if<RenderArgs>(&command)) {
    std::optional<RenderFailure> f = render_with(std::move(*render), err);
    if (f) return Failure{f->exit_code, std::move(f->message)};
    return std::nullopt;
  }
  if (auto* video = std::get_if<VideoArgs>(&command)) {
    Status s = run_video(*video, out, err);
    if (!s) return Failure{2, s.error()};
    return std::nullopt;
  }
  if (auto* play = std::get_if<PlayArgs>(&command)) {
    Status s = play_live(std::move(*play), out, err, handed.pictures);
    if (!s) return Failure{2, s.error()};
    return std::nullopt;
  }
  if (auto* compare = std::get_if<CompareArgs>(&command)) {
    Status s = run_compare(*compare, out, err);
    if (!s) return Failure{2, s.error()};
    return std::nullopt;
  }
  if (auto* send = std::get_if<SendArgs>(&command)) {
    Status s = send_with(*send, out, err);
    if (!s) return Failure{2, s.error()};
    return std::nullopt;
  }
  if (auto* room = std::get_if<RoomArgs>(&command)) {
    Status s = write_room(std::move(*room));
    if (!s) return Failure{2, s.error()};
    return std::nullopt;
  }
  if (auto* presets = std::get_if<PresetsArgs>(&command)) {
    list_presets(*presets, out);
    return std::nullopt;
  }
  if (auto* params = std::get_if<ParamsArgs>(&command)) {
    Status s = list_params(*params, out);
    if (!s) return Failure{1, s.error()};
    return std::nullopt;
  }
  if (auto* loudness = std::get_if<LoudnessArgs>(&command)) {
    // The reader's message already names the file.
    Status s = measure_loudness(*loudness, out);
    if (!s) return Failure{1, s.error()};
    return std::nullopt;
  }
  // SelectionsArgs is the alternative left over. A type added to Command without a branch above
  // would make std::get throw std::bad_variant_access, which main reports with code 2.
  list_selections(std::get<SelectionsArgs>(command), out);
  return std::nullopt;
}

}  // namespace

// The order of the steps matters: the word "help" is rewritten before command_line_fault, which
// would refuse it as an unknown subcommand, and that check comes before parse, which would accept
// what it refuses. A result without a command carries the exit code to end with.
Parsed parse_command_line(const std::vector<std::string>& given, std::ostream& out,
                          std::ostream& err) {
  std::unique_ptr<CLI::App> app = build_command_line();
  // Calling the tool with no arguments counts as a mistake: the help goes to `err` with code 2,
  // whereas a requested --help goes to `out` with 0. The test also makes args[1] valid below.
  if (given.size() <= 1) {
    err << app->help();
    return {std::nullopt, 2};
  }
  std::vector<std::string> args = given;
  // "help" and "help SUBCOMMAND" ask for the help of the tool or of that subcommand.
  if (args[1] == "help") {
    // {"corvane-cli", "help", "room"} becomes {"corvane-cli", "room", "--help"}, and "help" alone
    // becomes "--help" for the whole tool. Further words are kept, so they are checked like any
    // others.
    std::vector<std::string> asked = {args[0]};
    if (args.size() > 2) asked.push_back(args[2]);
    if (args.size() > 3) asked.insert(asked.end(), args.begin() + 3, args.end());
    asked.push_back("--help");
    args = std::move(asked);
  }
  if (std::optional<std::string> fault = command_line_fault(*app, args)) {
    print_usage_error(*fault, err);
    return {std::nullopt, 2};
  }
  // CLI11's vector form of parse wants the words last first and without the program's path, which
  // `rend() - 1` leaves out: {"corvane-cli", "params", "--json"} is handed over as {"--json",
  // "params"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive as a ParseError; exit prints their text to `out` and
    // returns 0. CLI11's other codes, which differ by kind of error, are folded into 2.
    const int code = app->exit(e, out, err);
    return {std::nullopt, static_cast<uint8_t>(code == 0 ? 0 : 2)};
  }
  Result<Command> command = read_command(*app);
  if (!command) {
    print_usage_error(command.error(), err);
    return {std::nullopt, 2};
  }
  return {std::move(command).value(), 0};
}

// Exceptions derived from std::exception end here as an error line and code 2, including CLI11's
// own when a lookup names an option that was never added.
uint8_t main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const Handed& handed) {
  try {
    Parsed parsed = parse_command_line(args, out, err);
    if (!parsed.command) return parsed.exit_code;
    std::optional<Failure> failure = run(*parsed.command, out, err, handed);
    // Results are flushed before the error line is written, so the two streams keep their order
    // when they share a terminal.
    out.flush();
    if (!failure) return 0;
    err << fmt::format("error: {}\n", failure->message);
    return failure->code;
  } catch (const std::exception& e) {
    out.flush();
    err << fmt::format("error: {}\n", e.what());
    return 2;
  }
}

// The form for the real process, on the standard streams. An argc of 0 gives an empty vector,
// which is answered with the help text.
uint8_t main(int argc, const char* const* argv, const Handed& handed) {
  platform::limit_heap_arenas();
  std::vector<std::string> args(argv, argv + argc);
  return main(args, std::cout, std::cerr, handed);
}

}  // namespace melvark
