/*
 * Runs command lines through the window's parser and checks what comes out: either filled
 * WindowArgs, or no arguments, an exit code and a text for standard output or standard error. Most
 * tests go through parse, or through started when the line must be accepted. The help text is
 * tested as closely as the values, with its order, defaults and wording for each system. The last
 * test skips parse_window_args and uses the declaring and reading steps on their own, as the
 * plug-in does.
 */
#include "melvark/window/window_args.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <functional>
#include <sstream>

#include "melvark-core/platform/paths.h"
#include "melvark/platform/device_words.h"
#include "melvark/version.h"

namespace melvark {
namespace {

// Puts the program's own path in front, as the parser expects a whole command line, so the tests
// list only what a user would type.
WindowParse parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/corvane/Corvane");
  return parse_window_args(args);
}

// Reports a refused line with the parser's message and hands back default arguments, so that the
// caller can go on without reading an empty optional. It can't use ASSERT, which returns without a
// value.
WindowArgs started(const std::vector<std::string>& args) {
  WindowParse p = parse(args);
  EXPECT_TRUE(p.args.has_value()) << p.err;
  EXPECT_EQ(p.exit_code, 0);
  return p.args ? *p.args : WindowArgs{};
}

namespace fs = std::filesystem;

// The folder the program was started in, and its root ("/", or the drive's "C:\\").
fs::path here() { return fs::current_path(); }
fs::path root() { return fs::current_path().root_path(); }

// Chosen while running, not by the preprocessor, so both columns of the table below are compiled
// on both systems.
bool on_windows() { return fs::path::preferred_separator == '\\'; }

// The paths the program is given (the file to open, the video's MIDI file and its picture) come
// out whole, made against the folder it was started in, so that the folder it works in later
// does not matter; a path that is whole already stays. A Windows path with a drive letter is a
// plain file name on Linux.
TEST(WindowArgs, PathsOnTheCommandLineBecomeWhole) {
  struct Case {
    std::string typed;
    fs::path on_linux;
    fs::path on_windows;
  };
  // The accented letter is two bytes in UTF-8, which shows whether a path went through another
  // encoding on the way.
  const std::string cafe = "caf\xC3\xA9.mid";
  // The two systems differ on "..": Windows folds it away, while on Linux it stays in the path,
  // since the folder before it may be a link and folding could then lead elsewhere.
  const std::vector<Case> cases = {
      {"song.mid", here() / "song.mid", here() / "song.mid"},
      {"songs/song.mid", here() / "songs" / "song.mid", here() / "songs" / "song.mid"},
      {"../song.mid", here() / ".." / "song.mid", here().parent_path() / "song.mid"},
      {cafe, here() / platform::path_of(cafe), here() / platform::path_of(cafe)},
      // Whole on Linux; on Windows, on the drive of the working folder.
      {"/music/song.mid", "/music/song.mid", root() / "music" / "song.mid"},
      {"C:\\Music\\song.mid", here() / "C:\\Music\\song.mid", platform::path_of("C:\\Music\\song.mid")},
      {"D:/Musique/" + cafe, here() / "D:" / "Musique" / platform::path_of(cafe),
       platform::path_of("D:/Musique/" + cafe)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const fs::path expected = on_windows() ? c.on_windows : c.on_linux;
    // The same word goes in three times, so the file, the video's MIDI file and its picture are
    // held to one rule.
    const WindowArgs a = started({c.typed, "--make-video", c.typed, "--picture", c.typed});
    ASSERT_TRUE(a.live.file);
    // The file is kept as text and has to be turned into a path to compare; the two video values
    // are paths already.
    EXPECT_EQ(platform::path_of(*a.live.file), expected) << *a.live.file;
    EXPECT_EQ(a.video.make_video, expected);
    EXPECT_EQ(a.video.picture, expected);
    // Kept as UTF-8 on both systems, never through Windows' narrow code page.
    EXPECT_NE(a.live.file->find(platform::text_of(expected.filename())), std::string::npos) << *a.live.file;
  }
}

TEST(WindowArgs, NoArgumentsGiveTheDefaults) {
  WindowParse p = parse({});
  ASSERT_TRUE(p.args) << p.err;
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_TRUE(p.out.empty());
  EXPECT_TRUE(p.err.empty());
  const LiveArgs& a = p.args->live;
  EXPECT_FALSE(a.file);
  EXPECT_FALSE(a.midi_in);
  EXPECT_DOUBLE_EQ(a.delay, 0.02);
  EXPECT_EQ(a.osc_in, 9325);
  EXPECT_FALSE(a.silent);
  EXPECT_FALSE(a.exclusive);
  EXPECT_FALSE(a.midi_out);
  EXPECT_FALSE(a.settings);
  EXPECT_FALSE(a.home);  // start-up fills it, never the parser
  EXPECT_FALSE(a.host_rate);
  EXPECT_EQ(a.sound.preset, "default");
  EXPECT_EQ(a.sound.quality, Quality::Final);
  EXPECT_EQ(a.sound.seed, 1u);
  const MakeVideoArgs& v = p.args->video;
  // Every video option stays unset, so nothing here can be taken for a request to make a video.
  EXPECT_FALSE(v.make_video || v.title || v.second_line || v.colors || v.shape || v.folder ||
               v.tag || v.end_card || v.progress_bar || v.picture || v.picture_position ||
               v.note_color || v.reply_port || v.preset);
}

TEST(WindowArgs, ATypedPresetIsTheUsersChoiceEvenTheDefaultPiano) {
  EXPECT_FALSE(started({}).live.preset_given);
  // Each name has to set the flag, whether typed as a display name, in a loose spelling or as the
  // id.
  for (const char* name : {"Session Player", "session-player!", "default", "String Section"}) {
    const WindowArgs w = started({"--preset", name});
    EXPECT_TRUE(w.live.preset_given) << name;
  }
  // The display name is turned into the id "default", the same value as with no option at all. The
  // preset's name alone therefore can't show whether the user chose it, which is why there is a
  // separate flag.
  EXPECT_EQ(started({"--preset", "Session Player"}).live.sound.preset, "default");
}

TEST(WindowArgs, EachOptionReachesItsField) {
  struct Case {
    std::vector<std::string> args;
    // A function and not an expected value, so that a case can also check that neighbouring fields
    // were left alone.
    std::function<bool(const WindowArgs&)> holds;
    const char* what;
  };
  // A negative delay has to be attached with "=", as in --delay=-0.5; written apart it is refused,
  // as the table of bad lines shows. The curve and the picture position do take a separate word
  // that begins with "-".
  const std::vector<Case> cases = {
      {{"/music/song.mid"},
       [](const WindowArgs& a) { return a.live.file && platform::path_of(*a.live.file) == root() / "music" / "song.mid"; },
       "FILE"},
      {{"--midi-in", "Keystation"},
       [](const WindowArgs& a) { return a.live.midi_in == "Keystation"; },
       "--midi-in"},
      {{"--delay", "0.05"}, [](const WindowArgs& a) { return a.live.delay == 0.05; }, "--delay"},
      {{"--delay=-0.5"},
       [](const WindowArgs& a) { return a.live.delay == -0.5; },
       "--delay attached negative"},
      {{"--osc-in", "0"}, [](const WindowArgs& a) { return a.live.osc_in == 0; }, "--osc-in 0"},
      {{"--osc-in", "65535"},
       [](const WindowArgs& a) { return a.live.osc_in == 65535; },
       "--osc-in top"},
      {{"--silent"},
       [](const WindowArgs& a) { return a.live.silent && !a.live.exclusive; },
       "--silent"},
      {{"--exclusive"},
       [](const WindowArgs& a) { return a.live.exclusive && !a.live.silent; },
       "--exclusive"},
      {{"--silent", "--exclusive"},
       [](const WindowArgs& a) { return a.live.silent && a.live.exclusive; },
       "both flags kept"},
      {{"--midi-out", "Midi Through"},
       [](const WindowArgs& a) { return a.live.midi_out == "Midi Through"; },
       "--midi-out"},
      {{"--settings", "/tmp/s.json"},
       [](const WindowArgs& a) { return a.live.settings == std::filesystem::path("/tmp/s.json"); },
       "--settings"},
      {{"-p", "String Section", "-q", "draft", "--seed", "7", "-v"},
       [](const WindowArgs& a) {
         return a.live.sound.preset == "String Section" && a.live.sound.quality == Quality::Draft &&
                a.live.sound.seed == 7 && a.live.sound.verbose;
       },
       "sound options"},
      {{"--set", "hardness=0.5", "--curve", "sustain=-1,0,0,0,0,0,0,1", "--set", "knock=0.1"},
       [](const WindowArgs& a) {
         // Sets and curves go into lists of their own. Each list keeps the order typed, but how
         // the two kinds were mixed on the line isn't kept.
         return a.live.sound.sets == std::vector<std::string>{"hardness=0.5", "knock=0.1"} &&
                a.live.sound.curves == std::vector<std::string>{"sustain=-1,0,0,0,0,0,0,1"};
       },
       "repeatable sound options in order"},
      {{"--curve", "-1,2"},
       [](const WindowArgs& a) { return a.live.sound.curves == std::vector<std::string>{"-1,2"}; },
       "--curve takes a word beginning with '-'"},
      {{"--shape", "landscape"},
       [](const WindowArgs& a) { return a.video.shape == "landscape" && !a.video.make_video; },
       "--shape alone is accepted"},
      {{"--reply-port", "9000"},
       [](const WindowArgs& a) { return a.video.reply_port == 9000 && !a.video.make_video; },
       "--reply-port alone is accepted"},
      {{"--make-video",       "s.mid", "--title",        "",        "--second-line", "b",
        "--colors",           "Warm",  "--folder",       "tarquel", "--tag",         "off",
        "--end-card",         "on",    "--progress-bar", "no",      "--picture",     "/p.png",
        "--picture-position", "-20",   "--note-color",   "#A0B0C0"},
       [](const WindowArgs& a) {
         // The words come through as typed, even "no" for the progress bar and -20 for the
         // position: the parser doesn't judge them, and request_from_args refuses or limits them
         // later.
         const MakeVideoArgs& v = a.video;
         // The empty title counts as given: an unset optional doesn't equal "", so this fails if
         // the parser drops it.
         return v.make_video == here() / "s.mid" && v.title == "" &&
                v.second_line == "b" && v.colors == "Warm" && v.folder == "tarquel" &&
                v.tag == "off" && v.end_card == "on" && v.progress_bar == "no" &&
                v.picture == root() / "p.png" && v.picture_position == -20 &&
                v.note_color == "#A0B0C0" && !v.preset && !a.live.file;
       },
       "video options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowArgs a = started(c.args);
    EXPECT_TRUE(c.holds(a));
  }
}

TEST(WindowArgs, BadCommandLinesEndWithTwoAndTheParsersText) {
  struct Case {
    std::vector<std::string> args;
    // A part of the message that names the culprit, usually the word as typed. For a negative
    // delay written apart it is the spelling that would work, --delay=-0.5.
    const char* in_message;
  };
  // The port cases sit just outside the range, as 65535 and 0 are accepted. A title without
  // --make-video is refused by naming the missing option, unlike --shape and --reply-port, which
  // may stand alone. An option that takes one value can't be given twice, and neither can a flag.
  const std::vector<Case> cases = {
      {{"--osc-in", "65536"}, "65536"},
      {{"--osc-in", "9325.5"}, "9325.5"},
      {{"--osc-in", "-1"}, "-1"},
      {{"--osc-in=-1"}, "-1"},
      {{"--delay", "soon"}, "soon"},
      {{"--delay", "inf"}, "inf"},
      {{"--delay", "-0.5"}, "--delay=-0.5"},
      {{"--midi-in", "--silent"}, "--silent"},
      {{"--bogus"}, "--bogus"},
      {{"a.mid", "b.mid"}, "b.mid"},
      {{"--silent", "--silent"}, "--silent"},
      {{"--silent=false"}, "silent"},
      {{"--delay", "0.1", "--delay", "0.2"}, "--delay"},
      {{"--quality", "Regular"}, "Regular"},
      {{"--seed", "-3"}, "-3"},
      {{"--title", "Song"}, "--make-video"},
      {{"--picture-position", "10"}, "--make-video"},
      {{"--make-video", "s.mid", "--picture-position", "1.5"}, "1.5"},
      {{"--make-video", "s.mid", "--reply-port", "65536"}, "65536"},
      {{"--delay"}, "--delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    WindowParse p = parse(c.args);
    EXPECT_FALSE(p.args);
    EXPECT_EQ(p.exit_code, 2);
    // An error writes nothing to standard output, so a script reading that never takes a message
    // for a result.
    EXPECT_TRUE(p.out.empty());
    EXPECT_NE(p.err.find(c.in_message), std::string::npos) << p.err;
    // Whatever went wrong, the text also points to the help.
    EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
  }
}

TEST(WindowArgs, HelpAndVersionPrintToStandardOutputAndEndWithZero) {
  // The line end belongs to the expected text, because the output is compared as a whole.
  const std::string version = fmt::format("Corvane {}\n", kVersion);
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  // The third case shows that --help wins over a file and a flag that would otherwise start the
  // window.
  const std::vector<Case> cases = {
      {{"--help"}, true},     {{"-h"}, true},  {{"song.mid", "--silent", "--help"}, true},
      {{"--version"}, false}, {{"-V"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    WindowParse p = parse(c.args);
    EXPECT_FALSE(p.args);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_TRUE(p.err.empty()) << p.err;
    if (c.help) {
      EXPECT_NE(p.out.find("Corvane: the player in a window of its own"), std::string::npos);
      EXPECT_NE(p.out.find("Corvane"), std::string::npos);
      EXPECT_NE(p.out.find("Tarquel, named by --make-video and --folder, is the composing program"),
                std::string::npos)
          << p.out;
      // Every option of a video made at start says, in the same words, that it goes with
      // --make-video, --shape too, which the parser takes alone.
      for (const char* option : {"--title ", "--second-line ", "--colors ", "--shape ", "--folder ",
                                 "--tag ", "--end-card ", "--progress-bar ", "--picture ",
                                 "--picture-position ", "--note-color "}) {
        // The two spaces in front find the option's own entry and not a mention inside a sentence.
        // The space after each name in the list keeps "--picture " from matching
        // --picture-position.
        const std::size_t at = p.out.find(std::string("  ") + option);
        ASSERT_NE(at, std::string::npos) << option;
        // An entry runs until the next line that starts with two spaces and a dash, so its wrapped
        // lines are included. If there were no such line, find would give npos and substr would
        // stop at the end of the text.
        const std::size_t next = p.out.find("\n  -", at);
        const std::string listed = p.out.substr(at, next - at);
        // Two different marks are wanted: the note that names the needed option and the words in
        // the description itself.
        EXPECT_NE(listed.find("Needs: --make-video"), std::string::npos) << listed;
        EXPECT_NE(listed.find("(with --make-video)"), std::string::npos) << listed;
      }
    } else {
      EXPECT_EQ(p.out, version);
    }
  }
}

// The option named on each line of the help listing, in the order listed.
std::vector<std::string> listed_options(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t start = line.find_first_not_of(' ');
    // Skips blank lines and those that start in the first column, since the entries are indented.
    if (start == std::string::npos || start == 0) continue;
    // A word that ends the line works too: find then gives npos, and substr takes what is left.
    std::string first = line.substr(start, line.find(' ', start) - start);
    // The file is the one entry without dashes, so it is picked out before the test for them.
    if (first == "FILE") {
      names.push_back(first);
      continue;
    }
    std::size_t dashes = line.find("--", start);
    // The line must begin with a dash. A wrapped description that only mentions an option starts
    // with a word and is passed over, even though "--" is found in it.
    if (line[start] != '-' || dashes == std::string::npos) continue;
    // Takes the long name only: from a line such as "-p,--preset NAME" the search starts at the
    // double dash and stops at the space, giving --preset.
    std::size_t end = line.find_first_of(" ,", dashes);
    names.push_back(line.substr(dashes, end - dashes));
  }
  return names;
}

TEST(WindowArgs, HelpListsTheOptionsInTheirOrder) {
  WindowParse p = parse({"--help"});
  // The whole list is compared, so an option that is added, dropped or moved fails here until its
  // place in this list is settled too.
  const std::vector<std::string> expected = {"FILE",
                                             "--midi-in",
                                             "--delay",
                                             "--osc-in",
                                             "--silent",
                                             "--exclusive",
                                             "--midi-out",
                                             "--preset",
                                             "--preset-file",
                                             "--piano",
                                             "--style",
                                             "--space",
                                             "--set",
                                             "--curve",
                                             "--quality",
                                             "--seed",
                                             "--verbose",
                                             "--settings",
                                             "--make-video",
                                             "--title",
                                             "--second-line",
                                             "--colors",
                                             "--shape",
                                             "--folder",
                                             "--tag",
                                             "--end-card",
                                             "--progress-bar",
                                             "--picture",
                                             "--picture-position",
                                             "--note-color",
                                             "--reply-port",
                                             "--help",
                                             "--version"};
  EXPECT_EQ(listed_options(p.out), expected) << p.out;
}

TEST(WindowArgs, HelpShowsTheDefaultsAndTheHelpTexts) {
  const std::string help = parse({"--help"}).out;
  // Each text is looked for as one unbroken run, so the help must not wrap lines inside a
  // description. The first two are the defaults that the parser gives when nothing is typed, and
  // the line end in the last one shows that its sentence closes the entry.
  const std::vector<std::string> shown = {
      "DELAY=0.02",
      "OSC_IN=9325",
      "MIDI file to open at start, ready to play (Space plays it)",
      "MIDI input port to listen to at start (substring of its name); `m` changes it",
      "UDP port on this machine to listen on for OSC notes and pedals (see the user guide's "
      "\"MIDI out and OSC\"); 0 = off",
      "Render but send the audio nowhere (no sound device needed)",
      "MIDI output port (its name, or part of it) chosen first in the MIDI out list, where a "
      "file's notes go instead of to the engine, for another instrument to play (else the one "
      "chosen last time)",
      "Make a song video of this MIDI file (Tarquel's Make video…)",
      "The video's title (with --make-video)",
      ". None in a host\n",
  };
  for (const std::string& text : shown) EXPECT_NE(help.find(text), std::string::npos) << text;
}

// Each system's help names its own sound services, and never the other system's.
TEST(WindowArgs, HelpIsWordedForThisSystem) {
  const std::string help = parse({"--help"}).out;
  // Asks the same words that the help is built from, so the test and the help agree on which
  // system this is.
  const bool windows = std::string(platform::exclusive_mode_words()).find("Windows") != std::string::npos;
  const std::vector<std::string> shown =
      windows ? std::vector<std::string>{"the shortest the player takes through Windows' mixer (no gaps",
                                         "Take the sound card for this program alone (Windows' "
                                         "exclusive mode): what is played is heard sooner"}
              : std::vector<std::string>{"the shortest the player takes through the system's mixer (no gaps",
                                         "Take the sound card for this program alone (ALSA's direct "
                                         "hw: device, bypassing the system's mixer): what is played"};
  for (const std::string& text : shown) EXPECT_NE(help.find(text), std::string::npos) << text;
  // The other system's words must be missing altogether, wherever in the help they might stand.
  // That covers its way of writing the settings folder as well: no "~/" on Windows and no
  // "%APPDATA%" elsewhere.
  for (const char* gone : windows ? std::vector<const char*>{"ALSA", "the system's mixer", "~/"}
                                  : std::vector<const char*>{"Windows", "%APPDATA%"})
    EXPECT_EQ(help.find(gone), std::string::npos) << gone << " in\n" << help;
}

TEST(WindowArgs, AVideoAtStartTakesThePresetAsTyped) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> video_preset;
    std::string sound_preset;
  };
  // With --make-video the typed preset belongs to the video, and the sound of the window stays at
  // "default", whichever of the two options comes first. Without it the preset goes to the sound
  // and the video gets none. So "String Section" ends up in one field or the other, never in both.
  const std::vector<Case> cases = {
      // The default piano's display name is handed on as typed, not as its id.
      {{"--make-video", "s.mid", "--preset", "Session Player"}, "Session Player", "default"},
      {{"--preset=String Section", "--make-video", "s.mid"}, "String Section", "default"},
      {{"--make-video", "s.mid", "-p", "default"}, "default", "default"},
      {{"--make-video", "s.mid"}, std::nullopt, "default"},
      {{"--preset", "String Section"}, std::nullopt, "String Section"},
      {{"--preset", "Session Player"}, std::nullopt, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    WindowArgs a = started(c.args);
    EXPECT_EQ(a.video.preset, c.video_preset);
    EXPECT_EQ(a.live.sound.preset, c.sound_preset);
  }
}

TEST(WindowArgs, ReadingBackAParsedCommand) {
  // The plug-in's fixed command line goes through the same declarations.
  CLI::App command("", "Corvane");
  // The options have to be declared before the command is parsed, and read_window_args picks the
  // values up only afterwards.
  augment_window_args(command);
  // CLI11 takes a vector of arguments from the back, so this reads as --delay 0.01 --osc-in 0. The
  // program's name isn't part of it, unlike in the lines that parse builds.
  std::vector<std::string> reversed = {"0", "--osc-in", "0.01", "--delay"};
  command.parse(reversed);
  Result<WindowArgs> a = read_window_args(command);
  ASSERT_TRUE(a) << a.error();
  EXPECT_DOUBLE_EQ(a->live.delay, 0.01);
  // 0 is a real value here, meaning that the port is off, and must replace the default of 9325.
  EXPECT_EQ(a->live.osc_in, 0);
  EXPECT_FALSE(a->live.file);
}

}  // namespace
}  // namespace melvark
