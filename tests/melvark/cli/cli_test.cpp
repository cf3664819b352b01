#include "melvark/cli/cli.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "melvark-core/signal/dsp.h"
#include "melvark/platform/device_words.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::Console;

using testing::cli;
using testing::parse;

TEST(ConsoleEntry, HelpVersionAndUsageErrors) {
  Console none = testing::capture([](const std::vector<std::string>& a, std::ostream& o,
                                     std::ostream& e) { return melvark::main(a, o, e); },
                                  {"corvane-cli"});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Corvane's renderer: MIDI in, audio out"), std::string::npos);

  Console version = cli({"--version"});
  EXPECT_EQ(version.code, 0);
  std::smatch id;
  ASSERT_TRUE(std::regex_match(
      version.out, id,
      std::regex("corvane-cli 1\\.0\\.0(?: \\(build ([0-9A-Za-z._-]+)\\))?\n"
                 // a library built from an older source than Linux's (the Windows build's)
                 "(?:warning: this build links [^\n]+, older than the Linux build's\n)*")))
      << version.out;
  // The build id names a commit of this source tree ("58a4a85", or "v1.0-3-g58a4a85" past a
  // tag), not a word written into the code.
  const bool in_git =
      std::system(("git -C " + std::string(MELVARK_SOURCE_DIR) + " rev-parse --git-dir >/dev/null 2>&1")
                      .c_str()) == 0;
  if (id[1].matched && in_git) {
    std::string commit = id[1].str();
    if (const std::size_t g = commit.rfind("-g"); g != std::string::npos) commit.erase(0, g + 2);
    const std::string ask =
        "git -C " + std::string(MELVARK_SOURCE_DIR) + " cat-file -e " + commit + "^{commit} 2>/dev/null";
    EXPECT_EQ(std::system(ask.c_str()), 0) << commit;
  }

  Console help = cli({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* about :
       {"Render a MIDI file to FLAC or WAV", "List built-in presets",
        "Write a reverb type's impulse responses to a WAV file, to hear the room or use it in a "
        "convolution reverb",
        "Measure audio files as the streaming services do: integrated loudness (LUFS) and true "
        "peak"}) {
    EXPECT_NE(help.out.find(about), std::string::npos) << about;
  }
  // The live commands and the video maker are offered (the exact list: play_cmd_test.cpp).
  EXPECT_NE(help.out.find("Stream to the sound card"), std::string::npos);
  EXPECT_NE(help.out.find("Compare rendered audio files"), std::string::npos);
  EXPECT_NE(help.out.find("Make a song video"), std::string::npos);

  Console sub_help = cli({"help", "loudness"});
  EXPECT_EQ(sub_help.code, 0);
  EXPECT_NE(sub_help.out.find("Audio files (.flac, .wav)"), std::string::npos) << sub_help.out;
  Console render_help = cli({"render", "--help"});
  EXPECT_EQ(render_help.code, 0);
  for (const char* text : {"Input MIDI file", "--preset", "--band-level-db", "f32", "s24", "s16",
                           "48000", "Worker threads: the streaming engine's"}) {
    EXPECT_NE(render_help.out.find(text), std::string::npos) << text;
  }

  struct Case {
    std::vector<std::string> words;
    const char* why;
  };
  const Case usage_errors[] = {
      {{"--json"}, "no command"},
      {{"Render", "x.mid"}, "names are case-sensitive"},
      {{"rend", "x.mid"}, "no abbreviations"},
      {{"play", "--version"}, "version only on the top level"},
      {{"presets", "--version"}, "version only on the top level"},
      {{"presets", "--json", "--json"}, "a flag given twice"},
      {{"loudness", "a.flac", "--to", "-14"}, "a negative value must be attached"},
      {{"loudness", "--to", "x"}, "not a number"},
      {{"loudness", "--to=nan"}, "not a finite number"},
      {{"loudness", "a.flac", "--to=-1e308"}, "-1e308 LUFS is out of range (-69 to 0)"},
      {{"loudness", "a.flac", "--to=-80"}, "-80 LUFS is out of range (-69 to 0)"},
      {{"loudness", "a.flac", "--to=-70"}, "-70 LUFS is out of range (-69 to 0)"},
      {{"loudness", "a.flac", "--to=0.5"}, "0.5 LUFS is out of range (-69 to 0)"},
  };
  for (const Case& c : usage_errors) {
    Console r = cli(c.words);
    EXPECT_EQ(r.code, 2) << c.why;
    EXPECT_TRUE(r.out.empty()) << c.why;
    EXPECT_NE(r.err.find("Run with --help"), std::string::npos) << c.why << ": " << r.err;
    // Where the reason is our own message, it is said.
    if (std::string_view(c.why).find("out of range") != std::string_view::npos) {
      EXPECT_NE(r.err.find(std::string("--to ") + c.why), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("under -70 LUFS a sound measures as silence"), std::string::npos) << r.err;
    }
  }
}

// One kind of mistake ends with one code whichever command it is made in, and the help says
// which: a mistake in the command line ends with 2 before anything is done, whether the parser or
// the command sees it; a file one of render, loudness or params cannot use ends with 1.
TEST(ConsoleEntry, EachKindOfMistakeHasOneExitCodeAcrossTheCommands) {
  testing::TempDir dir;
  const std::string out = dir.file("out.wav");
  const std::string missing_midi = dir.file("missing.mid");
  const std::string missing_audio = dir.file("missing.wav");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string said;  // in standard error
  };
  const Case cases[] = {
      // Values out of their range, refused by the parser or by the command alike.
      {{"render", missing_midi, "-o", out, "--loudness=5"}, 2, "--loudness 5 LUFS is out of range (-69 to 0)"},
      {{"loudness", missing_audio, "--to=5"}, 2, "--to 5 LUFS is out of range (-69 to 0)"},
      {{"render", missing_midi, "-o", out, "--max-tail=-5"}, 2, "--max-tail -5 s is out of range (0 to 3600)"},
      {{"render", missing_midi, "-o", out, "--rate=22050"}, 2, "unsupported sample rate 22050"},
      {{"render", missing_midi, "-o", out, "--channel=17"}, 2, "17"},
      // The real range, not the range of the type that holds it.
      {{"render", missing_midi, "-o", out, "--threads=-1"}, 2, "a whole number from 0 to 1024 is needed"},
      {{"render", missing_midi, "-o", out, "--threads=1025"}, 2, "a whole number from 0 to 1024 is needed"},
      {{"room", "-o", out, "--seed=-1"}, 2, "a whole number from 0 to 18446744073709551615 is needed"},
      // "-o=x" would give -o the value "=x", a file named so; it is refused with the form to use.
      {{"render", missing_midi, "-o=-1"}, 2,
       "-o=-1: a short option takes its value without '=' (its value would be '=-1'); write --output=-1"},
      {{"video", missing_midi, "-o=x.mp4"}, 2, "write --output=x.mp4"},
      {{"render", missing_midi, "-o", out, "-q=draft"}, 2, "write --quality=draft"},
      {{"play", "-p=Hall"}, 2, "write --preset=Hall"},
      {{"loudness", "--to", "-14", missing_audio}, 2, "'-14' is taken for an option"},
      // Files that render or loudness cannot use.
      {{"render", missing_midi, "-o", out}, 1, "cannot read " + missing_midi},
      {{"loudness", missing_audio}, 1, missing_audio},
  };
  for (const Case& c : cases) {
    Console r = cli(c.words);
    EXPECT_EQ(r.code, c.code) << c.said;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists("=-1"));
  EXPECT_FALSE(std::filesystem::exists(out));
  Console help = cli({"--help"});
  for (const char* said : {"Exit codes: 0 done", "2 a mistake in the command line, whichever command",
                           "1 render, loudness or params could not use what they were given"}) {
    EXPECT_NE(help.out.find(said), std::string::npos) << said << " in\n" << help.out;
  }
}

// Every help page, as this system's user reads it: every option says what it does, nothing names
// the other system's services or a work ticket, and no tool of ours is named that we do not ship.
TEST(ConsoleEntry, EveryHelpPageIsWordedForThisSystem) {
  // The top-level page (no command), then each command's.
  for (const char* command : {"", "render", "video", "play", "compare", "send", "room", "presets",
                              "params", "loudness", "selections"}) {
    const std::vector<std::string> words =
        *command ? std::vector<std::string>{command, "--help"} : std::vector<std::string>{"--help"};
    SCOPED_TRACE(words.front());
    Console help = cli(words);
    ASSERT_EQ(help.code, 0) << help.err;
    // The instrument plays no recorded samples, so no help speaks of them.
    const bool windows = std::string(platform::exclusive_mode_words()).find("Windows") !=
                         std::string::npos;
    for (const char* gone : {windows ? "ALSA" : "Windows", "#1", "tools/", "reverbcheck",
                             "built-in sample"})
      EXPECT_EQ(help.out.find(gone), std::string::npos) << gone << " in\n" << help.out;
    // An option's line holds its names and, from the 31st column, what it does; names too long
    // for that column put what it does on the next line.
    std::istringstream text(help.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(text, l);) lines.push_back(l);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (!l.starts_with("  -")) continue;
      constexpr std::size_t kColumn = 30;
      const bool names_fit = l.size() > kColumn && l[kColumn - 1] == ' ';
      const bool said_here = names_fit && l.find_first_not_of(' ', kColumn) != std::string::npos;
      const bool said_below = !names_fit && i + 1 < lines.size() &&
                              lines[i + 1].starts_with(std::string(kColumn, ' ')) &&
                              lines[i + 1].find_first_not_of(' ') != std::string::npos;
      EXPECT_TRUE(said_here || said_below) << "no help for: " << l;
    }
  }
  // The quality's values, one a line, each with what it is.
  Console render = cli({"render", "--help"});
  for (const char* value :
       {"\n                                draft: quickest, for checking notes and timing; a plainer tone\n",
        "\n                                regular: about a third of final's time; no strings ringing in "
        "sympathy\n",
        "\n                                final: the whole piano, body and sympathetic strings (the "
        "default)\n"})
    EXPECT_NE(render.out.find(value), std::string::npos) << value << render.out;
  Console top = cli({"--help"});
  EXPECT_NE(top.out.find("the sound at -14 LUFS, the level Render writes at first)\n"),
            std::string::npos)
      << top.out;
  // The options made for Tarquel are explained once, on the top page.
  EXPECT_NE(top.out.find("Tarquel, named by some options (render --band-level-db, video "
                         "--tarquel), is the composing program"),
            std::string::npos)
      << top.out;
  // "see the player's list" has a list to see: every reverb type, on room's own page.
  Console room = cli({"room", "--help"});
  const std::size_t types = room.out.find("Reverb types (--type, any letter case): ");
  ASSERT_NE(types, std::string::npos) << room.out;
  for (const ReverbType& t : dsp::reverb_types())
    EXPECT_NE(room.out.find(t.name, types), std::string::npos) << t.name;
}

TEST(ConsoleCommandLine, ListingCommands) {
  Parsed presets = parse({"presets"});
  ASSERT_TRUE(presets.command);
  ASSERT_TRUE(std::holds_alternative<PresetsArgs>(*presets.command));
  EXPECT_FALSE(std::get<PresetsArgs>(*presets.command).json);

  Parsed loud = parse({"loudness", "a.flac", "b.wav", "--to=-14", "--json"});
  ASSERT_TRUE(loud.command);
  const auto& l = std::get<LoudnessArgs>(*loud.command);
  EXPECT_EQ(l.files, (std::vector<std::string>{"a.flac", "b.wav"}));
  EXPECT_EQ(l.to, -14.0);
  EXPECT_TRUE(l.json);

  Parsed empty = parse({"loudness"});
  ASSERT_TRUE(empty.command);
  EXPECT_TRUE(std::get<LoudnessArgs>(*empty.command).files.empty());
  EXPECT_FALSE(std::get<LoudnessArgs>(*empty.command).to.has_value());
}

TEST(ConsoleCommandLine, RoomOptions) {
  Parsed plain = parse({"room", "-o", "r.wav"});
  ASSERT_TRUE(plain.command);
  const auto& r = std::get<RoomArgs>(*plain.command);
  EXPECT_FALSE(r.kind.has_value());
  EXPECT_TRUE(r.sets.empty());
  EXPECT_EQ(r.output, "r.wav");
  EXPECT_EQ(r.rate, 48000u);
  EXPECT_EQ(r.seed, 1u);

  Parsed full =
      parse({"room", "--type", "hall", "--set", "reverb_decay=2.5", "--set", "reverb_size=0.8",
             "-o", "r.wav", "--rate", "0", "--seed", "18446744073709551615"});
  ASSERT_TRUE(full.command);
  const auto& f = std::get<RoomArgs>(*full.command);
  EXPECT_EQ(f.kind, "hall");
  EXPECT_EQ(f.sets, (std::vector<std::string>{"reverb_decay=2.5", "reverb_size=0.8"}));
  EXPECT_EQ(f.rate, 0u);  // left to the command
  EXPECT_EQ(f.seed, 18446744073709551615u);

  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"room", "--set", "a=1", "b=2", "-o", "r.wav"},
           {"room"},
           {"room", "-o", "r.wav", "--rate", "4294967296"},
           {"room", "-o", "r.wav", "--seed", "-1"},
           {"room", "-o", "r.wav", "--seed=-1"},
           {"room", "-o", "r.wav", "-o", "s.wav"},
           {"room", "--type", "hall", "--type", "plate", "-o", "r.wav"},
       }) {
    Parsed p = parse(words);
    EXPECT_FALSE(p.command) << words[1];
    EXPECT_EQ(p.exit_code, 2);
  }
}

TEST(ConsoleCommandLine, RenderOptions) {
  Parsed plain = parse({"render", "song.mid", "-o", "song.flac"});
  ASSERT_TRUE(plain.command);
  const auto& r = std::get<RenderArgs>(*plain.command);
  EXPECT_EQ(r.input, "song.mid");
  EXPECT_EQ(r.output, "song.flac");
  EXPECT_EQ(r.threads, 2u);
  EXPECT_EQ(r.rate, 48000u);
  // The thread count follows the quality unless given: a second thread pays only at Final, and
  // the whole-song renderer keeps its pool of two.
  struct ThreadCase {
    std::vector<std::string> extra;
    std::size_t threads;
  };
  const ThreadCase thread_cases[] = {
      {{"-q", "final"}, 2},
      {{"-q", "regular"}, 1},
      {{"-q", "draft"}, 1},
      {{"-q", "regular", "--threads", "3"}, 3},
      {{"-q", "regular", "--legacy"}, 2},
      {{"-q", "final", "--threads", "1"}, 1},
  };
  for (const ThreadCase& c : thread_cases) {
    std::vector<std::string> words = {"render", "song.mid", "-o", "song.flac"};
    std::string said;
    for (const std::string& w : c.extra) said += w + " ";
    SCOPED_TRACE(said);
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    Parsed p = parse(words);
    ASSERT_TRUE(p.command);
    EXPECT_EQ(std::get<RenderArgs>(*p.command).threads, c.threads);
  }
  EXPECT_EQ(r.format, Format::F32);
  EXPECT_EQ(r.max_tail, 15.0);
  EXPECT_FALSE(r.legacy);
  EXPECT_FALSE(r.channel || r.band_level_db || r.normalize || r.loudness || r.report ||
               r.load_report);
  EXPECT_EQ(r.sound.preset, "default");
  EXPECT_EQ(r.sound.quality, Quality::Final);

  Parsed full = parse({"render",
                       "a.mid",
                       "-o",
                       "a.wav",
                       "--loudness",
                       "-14",
                       "--band-level-db",
                       "-6",
                       "--channel",
                       "16",
                       "--threads",
                       "0",
                       "--rate",
                       "44000",
                       "--format",
                       "s16",
                       "--max-tail=-1",
                       "--report",
                       "r.json",
                       "--load-report",
                       "l.json",
                       "-q",
                       "draft",
                       "-v",
                       "--legacy"});
  ASSERT_TRUE(full.command);
  const auto& f = std::get<RenderArgs>(*full.command);
  EXPECT_EQ(f.loudness, -14.0);
  EXPECT_EQ(f.band_level_db, -6.0f);
  EXPECT_EQ(f.channel, 16);
  EXPECT_EQ(f.threads, 0u);
  EXPECT_EQ(f.rate, 44000u);  // refused by the command, not the parser
  EXPECT_EQ(f.format, Format::S16);
  EXPECT_EQ(f.max_tail, -1.0);
  EXPECT_EQ(f.report, "r.json");
  EXPECT_EQ(f.load_report, "l.json");
  EXPECT_EQ(f.sound.quality, Quality::Draft);
  EXPECT_TRUE(f.sound.verbose);
  EXPECT_TRUE(f.legacy);

  Parsed norm = parse({"render", "a.mid", "-o", "a.wav", "--normalize", "-1"});
  ASSERT_TRUE(norm.command);
  EXPECT_EQ(std::get<RenderArgs>(*norm.command).normalize, -1.0);

  struct Case {
    std::vector<std::string> words;
    const char* message_part;  // in the parser's message
  };
  const Case refused[] = {
      {{"render", "a.mid"}, "--output"},
      {{"render", "-o", "a.wav"}, "input"},
      {{"render", "a.mid", "-o", "a.wav", "--channel", "0"}, "0"},
      {{"render", "a.mid", "-o", "a.wav", "--channel", "17"}, "17"},
      {{"render", "a.mid", "-o", "a.wav", "--format", "f64"}, "f32,s24,s16"},
      {{"render", "a.mid", "-o", "a.wav", "--loudness", "-14", "--normalize", "-1"}, "excludes"},
      {{"render", "a.mid", "-o", "a.wav", "--max-tail", "-1"}, "--max-tail=-1"},
      {{"render", "a.mid", "-o", "a.wav", "--rate", "x"}, "--rate"},
      {{"render", "a.mid", "-o", "a.wav", "--no-such"}, "--no-such"},
  };
  for (const Case& c : refused) {
    std::string err;
    Parsed p = parse(c.words, &err);
    EXPECT_FALSE(p.command) << c.message_part;
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_NE(err.find(c.message_part), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace melvark
