// The `play` command's command line, its stop rule, and the runs that end before anything
// plays: the port list, a missing source, and the failures after the player has started. Runs
// that play for seconds are in play_realtime_test.cpp.
#include "melvark/cli/play_cmd.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "melvark-core/formats/midi.h"
#include "melvark/cli/cli.h"
#include "melvark/platform/midi_ports.h"
#include "melvark/platform/udp.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::cli;
using testing::Console;
using testing::parse;
using testing::TempDir;

// Runs the words through the real parser with "play" put in front. When nothing parses, the
// parser's message becomes a test failure and a default PlayArgs comes back, so the calling test
// carries on instead of reading an empty command.
PlayArgs play_args(std::vector<std::string> words) {
  words.insert(words.begin(), "play");
  std::string err;
  Parsed p = parse(words, &err);
  EXPECT_TRUE(p.command) << err;
  if (!p.command || !std::holds_alternative<PlayArgs>(*p.command)) return {};
  return std::get<PlayArgs>(*p.command);
}

TEST(PlayCommandLine, DefaultsAndValues) {
  const PlayArgs plain = play_args({"song.mid"});
  EXPECT_EQ(plain.file, "song.mid");
  // The optionals are tested for presence, not value: a port of 0 or a duration of 0 would still
  // count as given here.
  EXPECT_FALSE(plain.midi_in || plain.osc_in || plain.duration_s);
  EXPECT_FALSE(plain.list || plain.silent || plain.exclusive);
  EXPECT_EQ(plain.delay_s, 0.02);
  EXPECT_EQ(plain.volume_db, 0.0f);
  EXPECT_EQ(plain.sound.preset, "default");
  EXPECT_EQ(plain.sound.quality, Quality::Final);
  EXPECT_EQ(plain.sound.seed, 1u);

  // No source at all is the runner's business, not a usage error.
  const PlayArgs empty = play_args({});
  EXPECT_FALSE(empty.file || empty.midi_in || empty.osc_in);

  // Values at the top of their ranges: 65535 is the last UDP port, and the seed is 2^64 - 1, which
  // a parser going through a signed or floating type would not bring back exactly.
  const PlayArgs full = play_args({"--midi-in", "usb keys", "--osc-in", "65535", "--delay", "0.05",
                                   "--duration", "30", "--volume=-6", "--silent", "--exclusive",
                                   "-q", "draft", "--seed", "18446744073709551615", "--list"});
  EXPECT_EQ(full.midi_in, "usb keys");
  EXPECT_EQ(full.osc_in, 65535);
  EXPECT_EQ(full.delay_s, 0.05);
  EXPECT_EQ(full.duration_s, 30.0);
  EXPECT_EQ(full.volume_db, -6.0f);
  EXPECT_TRUE(full.silent && full.exclusive && full.list);
  EXPECT_EQ(full.sound.quality, Quality::Draft);
  EXPECT_EQ(full.sound.seed, UINT64_MAX);

  // Port 0 has to arrive as a given value. An empty optional does not compare equal to 0, so this
  // also fails if the option is dropped.
  EXPECT_EQ(play_args({"--osc-in", "0"}).osc_in, 0);
  EXPECT_EQ(play_args({"--delay", "1e-2"}).delay_s, 0.01);
  // The parser takes any finite number. A negative duration gets this far and is refused only when
  // the command runs, as OutOfRangeValuesAreRefusedBeforeAnythingStarts shows.
  EXPECT_EQ(play_args({"--duration=-1"}).duration_s, -1.0);
  EXPECT_EQ(play_args({"--volume", "12.5"}).volume_db, 12.5f);
}

TEST(PlayCommandLine, UsageErrorsExitTwoWithTheParsersWords) {
  // `words` is the whole command line with the command's name, so a misspelt command can be a case
  // too. `message_part` may stand anywhere in standard error.
  struct Case {
    std::vector<std::string> words;
    const char* message_part;
  };
  const Case refused[] = {
      // A word beginning with "-" is never a value: it is taken for an option.
      {{"play", "--volume", "-6"}, "--volume=-6"},
      {{"play", "--delay", "-1"}, "--delay=-1"},
      {{"play", "--seed", "-1"}, "--seed=-1"},
      {{"play", "--seed=-1"}, "unsigned 64-bit whole number"},
      {{"play", "--osc-in", "65536"}, "a whole number from 0 to 65535"},
      {{"play", "--osc-in", "abc"}, "a whole number from 0 to 65535"},
      {{"play", "--osc-in=-1"}, "a whole number from 0 to 65535"},
      {{"play", "--delay", "soon"}, "a finite number"},
      {{"play", "--duration", "nan"}, "a finite number"},
      {{"play", "--volume", "1e39"}, "a finite number"},  // beyond a 32-bit float
      {{"play", "a.mid", "b.mid"}, "b.mid"},
      {{"play", "--list", "--list"}, "--list"},
      {{"play", "--silent", "--silent"}, "--silent"},
      {{"play", "--midi-in", "a", "--midi-in", "b"}, "--midi-in"},
      {{"play", "--no-such"}, "--no-such"},
      {{"play", "--version"}, "--version"},
      {{"Play", "a.mid"}, "Play"},
  };
  // Each refusal must leave standard output empty, so a script reading it never takes an error for
  // a result.
  for (const Case& c : refused) {
    Console r = cli(c.words);
    EXPECT_EQ(r.code, 2) << c.message_part;
    EXPECT_TRUE(r.out.empty()) << c.message_part;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Run with --help"), std::string::npos) << r.err;
  }
}

TEST(PlayCommandLine, HelpShowsTheOptionsAndTheCommandsThatExist) {
  // Both ways of asking must give the same texts. Each text is searched for as one unbroken
  // string, so a description wrapped over two lines would fail.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"help", "play"}, {"play", "--help"}}) {
    Console help = cli(words);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.err.empty());
    for (const char* text :
         {"Stream to the sound card: MIDI from a port (e.g. a virtual cable) or a file",
          "MIDI file to play (streamed in real time, as if it arrived live)",
          "MIDI input port to listen to (case-insensitive substring of its name)",
          "UDP port on this machine to listen on for OSC notes and pedals (see the user "
          "guide's \"MIDI out and OSC\")",
          "List MIDI input ports, then exit",
          "Seconds between a note arriving and being heard (render-ahead buffer)",
          "Stop after this many seconds (MIDI input mode runs until closed otherwise)",
          "Output volume in dB ahead of the limiter (0 = as the engine renders; the limiter "
          "keeps raised peaks from clipping)",
          "Render but send the audio nowhere (no sound device needed)",
          "Take the sound card for this program alone (ALSA's direct hw: device, bypassing the "
          "system's mixer): a shorter "
          "delay, and no other program sounds on it meanwhile",
          "DELAY=0.02", "VOLUME=0", "--preset", "--seed"}) {
      EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    // The nine options come before the sound options.
    EXPECT_LT(help.out.find("--exclusive"), help.out.find("--preset"));
  }

  // The top-level help lists exactly the commands this build has, in their order.
  Console top = cli({"--help"});
  ASSERT_EQ(top.code, 0);
  const std::size_t section = top.out.find("Subcommands:\n");
  ASSERT_NE(section, std::string::npos) << top.out;
  // 13 is the length of "Subcommands:\n", which puts the stream at the first command's line.
  std::istringstream lines(top.out.substr(section + 13));
  std::vector<std::string> names;
  // The list ends at the first line that is not indented by two spaces, so whatever follows the
  // section is not read as a command.
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
    // Keeps only the line's first word, the command's name. The temporary stream holds its own
    // copy of the text, so reading back into `line` does not disturb its source.
    std::istringstream(line) >> line;
    names.push_back(line);
  }
  // The whole vector is compared, so a command added, removed or moved in the help has to be
  // changed here as well.
  EXPECT_EQ(names, (std::vector<std::string>{"render", "video", "play", "compare", "send", "room", "presets",
                                             "params", "loudness", "selections"}));
}

TEST(PlayRules, OutputModeAndDurationInFrames) {
  // One object is changed step by step through the four combinations of the two flags: neither,
  // exclusive, both, silent alone.
  PlayArgs args;
  EXPECT_EQ(play_mode(args), OutputMode::Shared);
  args.exclusive = true;
  EXPECT_EQ(play_mode(args), OutputMode::Exclusive);
  args.silent = true;
  EXPECT_EQ(play_mode(args), OutputMode::Silent);  // silent wins
  args.exclusive = false;
  EXPECT_EQ(play_mode(args), OutputMode::Silent);

  struct Case {
    double seconds, rate;
    uint64_t frames;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Converting NaN or a double of 2^64 or more to uint64_t is undefined in C++, so those inputs
  // need a chosen answer: 0 for NaN, the largest count for the rest. 0.99999 s at 48000 Hz is
  // 47999.52 frames and gives 47999, while 1e14 s is 4.8e18 frames, still under 2^64 (about
  // 1.8e19), and must come through unclamped.
  const Case cases[] = {
      {1.5, 48000, 72000},
      {0.99999, 48000, 47999},  // truncated toward zero
      {0, 48000, 0},
      {-3, 48000, 0},
      {nan, 48000, 0},
      {1e300, 48000, UINT64_MAX},
      {std::numeric_limits<double>::infinity(), 48000, UINT64_MAX},
      {18446744073709551616.0 / 48000, 48000, UINT64_MAX},  // exactly 2^64 frames
      {1e14, 48000, 4800000000000000000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duration_frames(c.seconds, c.rate), c.frames) << c.seconds;
  }
}

// A run of ticks against the rule, with the clock of the ticks in our hands.
class StopRuleTicks : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  // Read once for each test. Every tick is an offset from it, so seconds of quiet are tested
  // without waiting for them.
  const SteadyTime t0 = Clock::now();
  Stats stats;
  SteadyTime at(double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // Sets what the next tick will see. Once the file has played out, stops() resets the peaks to
  // zero as it reads them, so a test wanting sound on a later tick has to call this again.
  void sound(uint64_t voices, float peak) {
    stats.voices = voices;
    stats.peak_left = peak;
    stats.peak_right = 0.0f;
  }
};

TEST_F(StopRuleTicks, DurationEndsEveryRun) {
  // A limit of 48000 frames and no file. Frame 47999 is one short; at 48000 the run stops although
  // five voices still sound at 0.5, since the duration does not wait for quiet.
  StopRule with_limit(48000, std::nullopt);
  sound(5, 0.5f);
  EXPECT_FALSE(with_limit.stops(47999, false, stats, at(1)));
  EXPECT_TRUE(with_limit.stops(48000, false, stats, at(2)));
  // The file's end, at frame 1000000, is far off and the file is not yet sent, but the zero
  // duration decides alone.
  StopRule zero(0, 1000000);
  EXPECT_TRUE(zero.stops(0, false, stats, at(1)));  // a zero duration: the first tick
}

TEST_F(StopRuleTicks, WithoutAFileOnlyTheDurationEnds) {
  // Neither a duration nor a file end. Nine silent ticks are far more than the 2 s of quiet that
  // would end a file's run.
  StopRule rule(std::nullopt, std::nullopt);
  sound(0, 0.0f);
  for (int s = 1; s < 10; ++s) EXPECT_FALSE(rule.stops(uint64_t(s) * 48000, true, stats, at(s)));
}

TEST_F(StopRuleTicks, FileEndsOnTheThirdQuietTickPastItsEnd) {
  const uint64_t end = 10 * 48000;
  StopRule rule(std::nullopt, end);
  sound(0, 0.0f);
  // Quiet, but the file is not yet sent, then not yet past its end (at the end is not past).
  EXPECT_FALSE(rule.stops(end + 1, false, stats, at(10)));
  EXPECT_FALSE(rule.stops(end, true, stats, at(10.5)));
  // The quiet is counted from this tick at 11 s, not from the two before it. At 12 s it has lasted
  // 1 s, and at 13.001 s it has lasted 2.001 s, which ends the run.
  EXPECT_FALSE(rule.stops(end + 1, true, stats, at(11)));  // first quiet tick
  EXPECT_FALSE(rule.stops(end + 48000, true, stats, at(12)));
  // Exactly 2 s after the first quiet tick is not enough; a nanosecond more is.
  StopRule exact(std::nullopt, end);
  // A fresh rule, so its quiet starts at 11 s. The frame position stays at end + 1 while the clock
  // moves on, which shows that the 2 s are measured on the time passed in and not on the frames
  // played.
  EXPECT_FALSE(exact.stops(end + 1, true, stats, at(11)));
  EXPECT_FALSE(exact.stops(end + 1, true, stats, at(13)));
  EXPECT_TRUE(exact.stops(end + 1, true, stats, at(13) + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(rule.stops(end + 96000, true, stats, at(13.001)));
}

TEST_F(StopRuleTicks, SoundOrVoicesStartTheQuietAgain) {
  const uint64_t end = 48000;
  StopRule rule(std::nullopt, end);
  sound(0, 0.0f);
  EXPECT_FALSE(rule.stops(end + 1, true, stats, at(1)));  // quiet from 1
  sound(1, 0.0f);                                         // a held pedal keeps a voice
  EXPECT_FALSE(rule.stops(end + 1, true, stats, at(2)));
  // A peak equal to the threshold still counts as sound; only one below it is quiet.
  sound(0, StopRule::kQuietPeak);  // the tail still at 1e-5
  EXPECT_FALSE(rule.stops(end + 1, true, stats, at(3)));
  EXPECT_EQ(stats.peak_left.load(), 0.0f);  // taken
  sound(0, 0.99e-5f);
  // Had the voice at 2 s or the tail at 3 s not restarted the count, the quiet from 1 s would be 3
  // s old here and the run would stop. Counted from 4 s, the tick at 6 s is exactly 2 s and not
  // enough, and 6.1 s is.
  EXPECT_FALSE(rule.stops(end + 1, true, stats, at(4)));  // quiet from 4
  EXPECT_FALSE(rule.stops(end + 1, true, stats, at(5)));
  EXPECT_FALSE(rule.stops(end + 1, true, stats, at(6)));
  EXPECT_TRUE(rule.stops(end + 1, true, stats, at(6.1)));
}

TEST_F(StopRuleTicks, PeaksAreTakenOnlyOnceTheFileHasPlayedOut) {
  StopRule rule(std::nullopt, 48000);
  sound(0, 0.25f);
  // The two channels get different peaks, so a rule that reads or clears only one of them is
  // caught.
  stats.peak_right = 0.5f;
  // Frame 1000 is before the end at 48000, and the next tick is past the end with the file not
  // fully sent. Both conditions must hold before the peaks are touched.
  EXPECT_FALSE(rule.stops(1000, true, stats, at(1)));
  EXPECT_FALSE(rule.stops(50000, false, stats, at(2)));
  EXPECT_EQ(stats.peak_left.load(), 0.25f);
  EXPECT_EQ(stats.peak_right.load(), 0.5f);
  EXPECT_FALSE(rule.stops(50000, true, stats, at(3)));
  EXPECT_EQ(stats.peak_left.load(), 0.0f);
  EXPECT_EQ(stats.peak_right.load(), 0.0f);
}

// Fake MIDI ports for the process; the default has none.
void midi_inputs(std::vector<std::string> inputs, std::vector<std::string> busy = {}) {
  platform::FakeMidi::Setup setup;
  setup.inputs = std::move(inputs);
  setup.busy = std::move(busy);
  platform::FakeMidi::install(std::move(setup));
}

TEST(PlayRun, ListShowsTheInputsAndOpensNothingElse) {
  midi_inputs({});
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"play", "--list"}, {"play", "--list", "nope.mid", "--osc-in", "9", "--silent"}}) {
    Console none = cli(words);
    EXPECT_EQ(none.code, 0);
    // The heading is printed even with no ports, and the remark about finding none goes to
    // standard error, so standard output keeps one form.
    EXPECT_EQ(none.out, "MIDI inputs:\n");
    EXPECT_NE(none.err.find("no MIDI input ports found"), std::string::npos) << none.err;
    // The ready line is missing because no player was started, even when a file and an OSC port
    // were given beside --list.
    EXPECT_EQ(none.err.find("engine ready"), std::string::npos) << none.err;
  }
  midi_inputs({"Keystation 20:0", "Midi Through:Port 0 14:0"});
  Console two = cli({"play", "--list"});
  EXPECT_EQ(two.code, 0);
  EXPECT_EQ(two.out, "MIDI inputs:\n  Keystation 20:0\n  Midi Through:Port 0 14:0\n");
  EXPECT_EQ(two.err.find("no MIDI input"), std::string::npos);
  EXPECT_NE(two.err.find("shared output: "), std::string::npos) << two.err;
}

TEST(PlayRun, NoSourceIsRefusedBeforeAnythingStarts) {
  // Options that only shape the output do not count as a source.
  Console r = cli({"play", "--silent", "--volume=-6"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.out.empty());
  // The whole of standard error is compared, so a ready line before the refusal would fail the
  // test.
  EXPECT_EQ(r.err,
            "error: give a MIDI file to play, or --midi-in PORT (see --list), or --osc-in PORT\n");
}

// Values no player can keep are refused before anything starts, each named in a readable form.
TEST(PlayRun, OutOfRangeValuesAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::string option;
    std::string error;
  };
  // The numbers are checked as shown to the user: 1e6 is written out, 1e300 keeps its exponent
  // instead of hundreds of digits, and the volume, held as a 32-bit float, shows no rounding
  // digits. -18.5 lies just past the lower limit.
  const Case cases[] = {
      {"--delay=-1", "error: --delay -1 s is out of range (0 to 10)\n"},
      {"--delay=1e6", "error: --delay 1000000 s is out of range (0 to 10)\n"},
      {"--delay=1e300", "error: --delay 1e+300 s is out of range (0 to 10)\n"},
      {"--duration=-5", "error: --duration -5 s is out of range (0 or more)\n"},
      {"--volume=1e30", "error: --volume 1e+30 dB is out of range (-18 to 18)\n"},
      {"--volume=-18.5", "error: --volume -18.5 dB is out of range (-18 to 18)\n"},
  };
  for (const Case& c : cases) {
    // --osc-in 0 supplies a source, so the refusal can only be about the value under test.
    Console r = cli({"play", "--silent", "--osc-in", "0", c.option});
    EXPECT_EQ(r.code, 2) << c.option;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, c.error);
  }
}

// The ready line gives the delay the player keeps: at least the output's shortest.
TEST(PlayRun, ReadyLineGivesTheDelayInUse) {
  TempDir dir;
  const std::string song = dir.file("song.mid");
  const std::vector<TimedEvent> note = {{0.0, 0, EventKind::NoteOn(60, 90)}};
  testing::write_file(song, midi::to_smf(note));
  // A delay of 0 is raised to the silent output's shortest, 0.02 s, while 10, the largest
  // accepted, is kept as given.
  for (const auto& [delay, shown] : {std::pair{"0", "delay 0.02s\n"}, {"10", "delay 10.00s\n"}}) {
    // The zero duration ends the run at its first tick, so the note need not play out.
    Console r = cli({"play", "--silent", "-q", "draft", "--duration", "0", "--delay", delay, song});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("; output silent output at 48000 Hz; ") + shown), std::string::npos) << r.err;
  }
}

// Failures after the player has started: the ready line first, then the one error line, with
// everything already opened closed again.
TEST(PlayRun, FailuresAfterTheReadyLine) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  testing::write_file(text, {'h', 'i', '\n'});
  const std::string missing = dir.file("missing.mid");
  const std::string song = dir.file("song.mid");
  const std::vector<TimedEvent> note = {{0.0, 0, EventKind::NoteOn(60, 90)}};
  testing::write_file(song, midi::to_smf(note));
  midi_inputs({"Keys 20:0", "Busy Pads 24:0"}, {"Busy Pads 24:0"});
  // A port another program holds.
  Result<platform::UdpSocket> holder = platform::UdpSocket::bind_loopback(0);
  ASSERT_TRUE(holder) << holder.error();
  const std::string busy = std::to_string(*holder->local_port());

  // `listening` is the line expected for an input opened before the failure, and is empty when the
  // failure comes first.
  struct Case {
    std::vector<std::string> words;
    std::string error;  // the start of the error line
    std::string listening;
  };
  // The last two cases give several sources at once. Their expected lines fix the order: the MIDI
  // input is opened before the file is read and before the OSC port is bound.
  const Case cases[] = {
      {{missing}, "error: cannot read " + missing + ": ", ""},
      {{text}, "error: " + text + ": invalid MIDI file: ", ""},
      {{"--midi-in", "nothing"}, "error: no MIDI input matching 'nothing'\n", ""},
      {{"--midi-in", "busy"}, "error: cannot open MIDI input 'Busy Pads 24:0': ", ""},
      {{"--osc-in", busy}, "error: OSC: port " + busy + " is in use by another program\n", ""},
      {{"--midi-in", "KEYS", missing},
       "error: cannot read " + missing + ": ",
       "listening on MIDI input 'Keys 20:0'\n"},
      {{"--midi-in", "keys", "--osc-in", busy, song},
       "error: OSC: port " + busy + " is in use",
       "listening on MIDI input 'Keys 20:0'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"play", "--silent", "-q", "draft"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Console r = cli(words);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.out.empty());
    ASSERT_TRUE(r.err.starts_with("engine ready in "));
    EXPECT_NE(r.err.find("; output silent output at 48000 Hz; delay 0.02s\n"), std::string::npos);
    const std::size_t error_at = r.err.find("error: ");
    ASSERT_NE(error_at, std::string::npos);
    // Only the start is compared, because some of these errors go on with a reason after the
    // colon.
    EXPECT_TRUE(r.err.substr(error_at).starts_with(c.error));
    // Counting line ends proves that nothing else is said: the ready line and the error make 2,
    // and a listening line makes 3.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.listening.empty() ? 2 : 3);
    EXPECT_EQ(r.err.find("listening") != std::string::npos, !c.listening.empty());
    if (!c.listening.empty()) {
      EXPECT_NE(r.err.find(c.listening), std::string::npos);
    }
    // The input opened before the failure is closed again.
    EXPECT_EQ(platform::FakeMidi::active()->open_inputs("Keys 20:0"), 0);
  }
}

}  // namespace
}  // namespace melvark
