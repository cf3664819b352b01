/*
 * Drives the compare subcommand from its command line to the point where it would open its screen.
 * Option tests go through parse(), which calls the command-line parser alone, while the other
 * tests run the whole command through cli() and check exit code, standard output and standard
 * error. The listing test measures real audio made by sox, and the failure tests stop at ever
 * later stages: finding files, decoding them, reading the origin, and needing a terminal. The run
 * tests rely on kFakeAudio, which sets its environment variable during static initialisation,
 * before a test can use the sound system.
 */
#include "melvark/cli/compare_cmd.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "console.h"
#include "melvark-core/formats/wav.h"
#include "melvark/cli/cli.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::cli;
using testing::Console;
using testing::TempDir;

// The process's sound system is chosen once, at its first use: a fake device at 48 kHz, so that
// the command finds an output rate and starts its player without a sound card.
const bool kFakeAudio = ::setenv("MELVARK_FAKE_AUDIO", "name=Fake rate=48000", 1) == 0;

// Puts the program and subcommand names in front, so callers pass only what follows "compare". The
// exit code is stored before the early return, because a refused command line yields no arguments
// and the code is then the only result left to check.
std::optional<CompareArgs> parse(std::vector<std::string> words, int* code = nullptr) {
  words.insert(words.begin(), {"corvane-cli", "compare"});
  std::ostringstream out, err;
  Parsed parsed = parse_command_line(words, out, err);
  if (code) *code = parsed.exit_code;
  if (!parsed.command) return std::nullopt;
  return std::get<CompareArgs>(*parsed.command);
}

TEST(CompareOptions, DefaultsFlagsAndUsageErrors) {
  std::optional<CompareArgs> args = parse({"takes.flac", "other.wav"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->paths, (std::vector<std::string>{"takes.flac", "other.wav"}));
  EXPECT_FALSE(args->no_match || args->list || args->no_midi);
  EXPECT_FALSE(args->origin);
  EXPECT_EQ(args->midi_out, "Midi Through");

  args = parse({});
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->paths.empty());

  // Flags stand before, between and after the files here, so the paths must be gathered in order
  // around them and an option's value must not be taken for a path.
  args = parse({"--no-match", "a.wav", "--list", "--origin", "1:04.2", "--midi-out", "Synth",
                "--no-midi", "b.wav"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->paths, (std::vector<std::string>{"a.wav", "b.wav"}));
  EXPECT_TRUE(args->no_match && args->list && args->no_midi);
  EXPECT_EQ(args->origin, "1:04.2");
  EXPECT_EQ(args->midi_out, "Synth");
  // The origin stays text at this stage. A word such as "soon" also gets through the parser and is
  // refused only after loading, as OriginAndTerminalFailuresAfterThePlayerStarted shows.
  EXPECT_EQ(parse({"--origin", "64.2"})->origin, "64.2");

  // Repeated options, a missing value, a negative time, an unknown option and an undefined short
  // form are usage errors with exit code 2. The code starts at 0 for every row, so a result left
  // over from the row before cannot satisfy the check.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--list", "--list"},
                                             {"--origin", "1", "--origin", "2"},
                                             {"--midi-out"},
                                             {"--origin", "-3"},
                                             {"--nope"},
                                             {"-l"}}) {
    int code = 0;
    EXPECT_FALSE(parse(bad, &code)) << bad[0];
    EXPECT_EQ(code, 2) << bad[0];
  }

  // Each text is searched as one unbroken string, so wrapping a help line in the middle of one of
  // them would fail the test.
  Console help = cli({"compare", "--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* text :
       {"Audio files (.flac, .wav) or folders of them",
        "Play the files at their own levels instead of matching their loudness",
        "List the pieces and versions (length, gain applied to match loudness) and exit",
        "Start with the origin at this time (seconds, or minutes:seconds such as 1:04.2)",
        "MIDI output port (part of its name) for the \"MIDI out\" version of pieces whose MIDI "
        "file "
        "lies beside the renders",
        "No \"MIDI out\" version", "Midi Through"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  Console top = cli({"--help"});
  EXPECT_NE(top.out.find("Compare rendered audio files: switch between versions instantly, at the "
                         "same spot or from an origin"),
            std::string::npos);
}

// Runs through the shell, which also discards what sox prints to standard error. Only exit status
// 0 counts as success, so a failed conversion stops the test at its ASSERT_TRUE.
bool sox(const std::string& arguments) {
  return std::system(("sox -q " + arguments + " 2>/dev/null").c_str()) == 0;
}

// Versions made by sox: the grouping, the matching gains and the listing's line format.
TEST(CompareList, PiecesVersionsAndMatchingGains) {
  if (!testing::have_tool("sox")) GTEST_SKIP() << "sox is not installed";
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  // The quiet version is derived from the reference, so the two differ by 6 dB and nothing else.
  // Writing it as FLAC also puts both file formats into one piece.
  ASSERT_TRUE(sox("-n -r 48000 -c 2 -b 16 " + d + "nocturne_1_ref.wav synth 3 sine 1000 vol 0.5"));
  ASSERT_TRUE(sox(d + "nocturne_1_ref.wav " + d + "nocturne_2_quiet.flac vol -6dB"));
  ASSERT_TRUE(sox("-n -r 48000 -c 2 " + d + "nocturne_3_silent.wav trim 0 3"));
  ASSERT_TRUE(sox("-n -r 44100 -c 1 " + d + "waltz_01_dry.wav synth 2.5 pinknoise vol 0.3"));
  ASSERT_TRUE(sox(d + "waltz_01_dry.wav " + d + "waltz_02_hall.wav reverb 50"));
  std::ofstream(d + "notes.txt") << "not audio";

  Console listed = cli({"compare", dir.path().string(), "--list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::istringstream lines(listed.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Two headings, three nocturne versions and two waltz versions make seven lines; notes.txt must
  // add none.
  ASSERT_EQ(got.size(), 7u) << listed.out;
  EXPECT_EQ(got[0], "nocturne  (0:03.0)");
  // "  {i}  {label:24} {gain:+5.1} dB  {path}"
  const auto gain_of = [](const std::string& line) { return std::stod(line.substr(30, 5)); };
  // Two spaces, a one-digit index, two spaces, a 24-character label and one space make 30
  // characters. The gain therefore fills columns 30 to 34 and the unit starts at 35. An index of
  // two digits would shift these offsets.
  const auto head = [](int i, std::string label) {
    label.resize(24, ' ');
    return "  " + std::to_string(i) + "  " + label + " ";
  };
  EXPECT_EQ(got[1].substr(0, 30), head(1, "1 ref"));
  EXPECT_EQ(got[1].substr(35), " dB  " + d + "nocturne_1_ref.wav");
  EXPECT_EQ(got[2].substr(0, 30), head(2, "2 quiet"));
  EXPECT_EQ(got[3].substr(0, 30), head(3, "3 silent"));
  // Both gains are printed to one decimal, so each can be off by 0.05 dB and their difference by
  // 0.1, which the tolerance just covers.
  EXPECT_NEAR(gain_of(got[2]) - gain_of(got[1]), 6.0, 0.11);  // the quieter one raised 6 dB
  // The reference peaks at 0.5 and is raised to 0.891, which is 20·log10(1.78), about +5.0 dB; the
  // quiet version then gets about +11.0 dB.
  EXPECT_NEAR(gain_of(got[1]), 20 * std::log10(0.8912509381337456 / 0.5), 0.11);  // peak -1 dBFS
  EXPECT_EQ(got[3].substr(30, 5), " +0.0");  // silence stays silent
  EXPECT_EQ(got[4], "waltz  (0:02.5)");
  EXPECT_EQ(got[5].substr(0, 30), head(1, "01 dry"));
  EXPECT_EQ(got[6].substr(0, 30), head(2, "02 hall"));

  Console unmatched = cli({"compare", dir.path().string(), "--list", "--no-match"});
  ASSERT_EQ(unmatched.code, 0);
  std::istringstream plain(unmatched.out);
  for (std::string line; std::getline(plain, line);) {
    // Version rows are indented and piece headings are not, so this skips the headings, which have
    // no gain column.
    if (line.starts_with("  ")) {
      EXPECT_EQ(line.substr(30, 9), " +0.0 dB ") << line;
    }
  }
}

TEST(CompareRun, FailuresBeforeTheScreen) {
  ASSERT_TRUE(kFakeAudio);
  TempDir dir;
  for (const char* name : {"a_1_x.wav", "a_2_y.wav"}) {
    std::ofstream(dir.file(name));  // empty files: unreadable as WAV
  }
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The first two rows print "loading ..." before the error, but with --list the error stands
  // alone.
  const Case cases[] = {
      {{"compare", dir.file("missing.wav"), dir.file("a_1_x.wav")},
       "loading ...\nerror: " + dir.file("missing.wav") + ": not found\n"},
      {{"compare", dir.file("a_1_x.wav")},
       "loading ...\nerror: give at least two audio files (or a folder holding them)\n"},
      {{"compare", "--list"}, "error: give at least two audio files (or a folder holding them)\n"},
  };
  for (const Case& c : cases) {
    Console run = cli(c.words);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.err);
  }
  Console unreadable = cli({"compare", dir.path().string()});
  EXPECT_EQ(unreadable.code, 2);
  // Only the start of the message is compared, because what follows the path is the WAV reader's
  // own wording. The folder is read in sorted order, so a_1_x.wav is the file that fails first.
  EXPECT_EQ(unreadable.err.rfind("loading ...\nerror: " + dir.file("a_1_x.wav") + ": ", 0), 0u)
      << unreadable.err;
}

TEST(CompareRun, OriginAndTerminalFailuresAfterThePlayerStarted) {
  ASSERT_TRUE(kFakeAudio);
  TempDir dir;
  // 4800 frames at 48 kHz are 0.1 s of steady signal, enough for loading to succeed so that the
  // run reaches the later failures.
  const std::vector<float> tone(4800, 0.25f);
  for (const char* name : {"a_1_x.wav", "a_2_y.wav"}) {
    ASSERT_TRUE(wav::write_stereo(dir.file(name), tone, tone, 48000, wav::SampleFormat::F32));
  }
  // Standard output is no terminal in this run either, so getting the origin message shows that
  // the origin is read before the terminal is checked.
  Console bad_origin = cli({"compare", dir.path().string(), "--origin", "soon", "--no-midi"});
  EXPECT_EQ(bad_origin.code, 2);
  EXPECT_EQ(bad_origin.err, "loading ...\nerror: --origin: cannot read 'soon' as a time\n");
  // Under the test runner standard output is no terminal.
  Console no_terminal = cli({"compare", dir.path().string(), "--origin", "0:01.5"});
  // 0:01.5 lies far beyond the 0.1 s clips, yet the run gets past the origin and stops at the
  // terminal check.
  EXPECT_EQ(no_terminal.code, 2);
  EXPECT_EQ(no_terminal.err, "loading ...\nerror: standard output is not a terminal\n");
}

}  // namespace
}  // namespace melvark
