/*
 * Runs the `send` command against a fake set of MIDI ports and checks its parsed arguments, exit
 * codes, printed text and the bytes that reached a port. A test that needs ports calls
 * fake_ports() before cli(), because the expected texts quote those port names. Playing reads keys
 * from a terminal, so tests that get as far as opening a port wrap the call in NoTerminal: the
 * command then prints its start line, fails and returns instead of playing the song through. That
 * leaves the start line and the port's record to be checked.
 */
#include "melvark/cli/send_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "melvark-core/formats/midi.h"
#include "melvark/platform/midi_ports.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::cli;
using testing::Console;

// Contains "Midi Through", the default of --port, so a `send` without that option finds this port
// by part of its name.
const std::string kThrough = "Midi Through:Midi Through Port-0 14:0";

// Installs three outputs, of which the last refuses to open. Their order matters: the listing and
// the "there are:" error print them in this order. The returned reference lets a test read what
// was sent afterwards.
platform::FakeMidi& fake_ports() {
  platform::FakeMidi::Setup setup;
  setup.outputs = {kThrough, "Synth 20:0", "Busy Synth 22:0"};
  setup.busy = {"Busy Synth 22:0"};
  return platform::FakeMidi::install(setup);
}

TEST(SendCommand, CommandLine) {
  struct Case {
    std::vector<std::string> words;
    SendArgs args;
  };
  const Case cases[] = {
      {{"x.mid"}, {"x.mid", "Midi Through", "0", false}},
      {{"--port", "synth", "--from", "1:02", "x.mid"}, {"x.mid", "synth", "1:02", false}},
      {{"x.mid", "--from=-0:05"}, {"x.mid", "Midi Through", "-0:05", false}},
      {{"--list"}, {"", "Midi Through", "0", true}},  // --list stands without INPUT
  };
  for (const Case& c : cases) {
    // The parser gets the program's name as first word, whereas cli() is given words that begin
    // with the subcommand.
    std::vector<std::string> line = {"corvane-cli", "send"};
    line.insert(line.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(::testing::PrintToString(line));
    std::ostringstream out, err;
    Parsed parsed = parse_command_line(line, out, err);
    ASSERT_TRUE(parsed.command.has_value()) << err.str();
    // Gives null when the line was parsed as another command, so the check below must stop the
    // test before args is used.
    const SendArgs* args = std::get_if<SendArgs>(&*parsed.command);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->input, c.args.input);
    EXPECT_EQ(args->port, c.args.port);
    EXPECT_EQ(args->from, c.args.from);
    EXPECT_EQ(args->list, c.args.list);
  }

  struct Usage {
    std::vector<std::string> words;
    const char* message;  // part of what the parser says
  };
  // Each message is only the part that names the culprit. The "--from -5" case shows the rule for
  // negative times: the detached form is refused and the message offers "--from=-5", the form that
  // parsed as "--from=-0:05" above.
  const Usage usage_errors[] = {
      {{}, "the following required argument was not provided: input"},
      {{"a.mid", "b.mid"}, "b.mid"},
      {{"--list", "--list"}, "--list"},
      {{"x.mid", "--port"}, "--port"},
      {{"x.mid", "--from", "-5"}, "--from=-5"},  // a value beginning with '-' is attached
      {{"x.mid", "--loop"}, "--loop"},
  };
  for (const Usage& u : usage_errors) {
    std::vector<std::string> words = {"send"};
    words.insert(words.end(), u.words.begin(), u.words.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    Console c = cli(words);
    EXPECT_EQ(c.code, 2);
    EXPECT_NE(c.err.find(u.message), std::string::npos) << c.err;
    // Failures while running also end with 2, so the "error: " prefix is what tells the two kinds
    // apart.
    EXPECT_EQ(c.err.find("error: "), std::string::npos) << "a usage error, not a failure";
  }

  Console help = cli({"send", "--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* text :
       {"Play a MIDI file to a MIDI output port, for any instrument listening there", "INPUT",
        "MIDI file", "--port PORT", "MIDI output port (part of its name)", "Midi Through",
        "--from FROM", "Start at this time (seconds, or minutes:seconds such as 0:35.8)", "--list",
        "List the MIDI output ports and exit"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  EXPECT_NE(cli({"--help"}).out.find("Play a MIDI file to a MIDI output port"), std::string::npos);
}

TEST(SendCommand, ListsThePortsOnStandardOutput) {
  fake_ports();
  Console c = cli({"send", "--list"});
  EXPECT_EQ(c.code, 0);
  // The busy port is listed like the others; being in use matters only once a port is to be
  // opened.
  EXPECT_EQ(c.out, kThrough + "\nSynth 20:0\nBusy Synth 22:0\n");
  EXPECT_EQ(c.err, "");

  // No ports: an empty list, and a plain word on the side.
  platform::FakeMidi::install(platform::FakeMidi::Setup{});
  Console none = cli({"send", "--list"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "no MIDI output ports found\n");
}

// Keeps standard input on /dev/null for a scope: `send` then has no terminal to read keys from.
class NoTerminal {
 public:
  // The duplicate has to be taken before descriptor 0 is replaced, or there would be nothing to go
  // back to.
  NoTerminal() : saved_(::dup(STDIN_FILENO)) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  // Puts the original input back first and closes the duplicate after, since until then the
  // duplicate is what keeps the original reachable.
  ~NoTerminal() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(SendCommand, FailuresArePrintedOnceAndEndWithTwo) {
  platform::FakeMidi& fake = fake_ports();
  testing::TempDir dir;
  const std::string song = dir.file("song.mid");
  // The pedal goes down and is never lifted in the song, so its release can only come from the
  // command. The last event at 5.0 s gives the "5 s long" of the start line.
  const std::vector<TimedEvent> events = {{0.0, 0, EventKind::Sustain(100)},
                                          {0.0, 0, EventKind::NoteOn(60, 70)},
                                          {5.0, 0, EventKind::NoteOff(60)}};
  testing::write_file(song, midi::to_smf(events));
  const std::string missing = dir.file("missing.mid");
  const std::string start =
      "sending " + song + " to " + kThrough + " from 0.0 s (5 s long); any key stops\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;  // all of standard error; a trailing '*' matches any rest
  };
  const Case cases[] = {
      {{"send", "--from", "soon", song}, "error: --from: cannot read 'soon' as a time\n"},
      {{"send", missing}, "error: " + missing + ": *"},
      {{"send", "--port", "loopbe", song},
       "error: no MIDI output port matching 'loopbe' (there are: " + kThrough +
           ", Synth 20:0, Busy Synth 22:0)\n"},
      {{"send", "--port", "busy", song},
       "error: cannot open MIDI output 'Busy Synth 22:0': the port is in use by another program\n"},
      // Standard input is no terminal here: the start line, then the failure, port silenced.
      {{"send", song},
       start + "error: cannot put the terminal into raw mode: standard input is not a terminal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Declared outside the block so that standard input is restored before the checks run.
    Console run;
    {
      NoTerminal no_terminal;
      run = cli(c.words);
    }
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    if (c.err.ends_with('*')) {
      // Both sides are cut to the pattern's length without its star. Output shorter than that
      // stays shorter and fails the comparison; substr from 0 does not throw.
      EXPECT_EQ(run.err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1));
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
  // Whatever reached the port before the failure was let go again: no note or pedal is left on.
  std::vector<std::vector<uint8_t>> held;
  // Replays the port's record in order. For example 90 3C 46 puts key 60 on the list, and a later
  // 80 3C 00 or 90 3C 00 takes it off; a control change with a value above 0 counts as held until
  // the same controller is sent 0.
  for (const platform::FakeMidi::Sent& s : fake.sent()) {
    ASSERT_EQ(s.bytes.size(), 3u);
    // The upper half of the status byte is the kind of message, the lower half the channel.
    const uint8_t kind = s.bytes[0] & 0xF0;
    if ((kind == 0x90 && s.bytes[2] > 0) || (kind == 0xB0 && s.bytes[2] > 0)) {
      held.push_back(s.bytes);
    } else {
      std::erase_if(held, [&](const std::vector<uint8_t>& h) {
        // Channel and number must match, and both must be notes or both controllers. Without that
        // last test, a note-off for key 64 (80 40 00) would also cancel a held pedal (B0 40 64).
        return (h[0] & 0x0F) == (s.bytes[0] & 0x0F) && h[1] == s.bytes[1] &&
               ((h[0] & 0xF0) == 0xB0) == (kind == 0xB0);
      });
    }
  }
  EXPECT_TRUE(held.empty());
}

// The start line gives the song's length as a person reads it: to the millisecond, without the
// binary noise of the tick sums.
TEST(SendCommand, TheStartLineGivesTheLengthInPlainSeconds) {
  fake_ports();
  struct Case {
    double end_s;
    const char* length;
  };
  // Whole seconds lose their decimals, and others are rounded to three places: 479 / 960 is
  // 0.49895..., so the last length becomes 61.499.
  const Case cases[] = {
      {5.0, "5"},
      {1.5, "1.5"},
      {26743.0 / 960.0, "27.857"},  // 27.857291666... s: a tick is 1/960 s
      {61.0 + 479.0 / 960.0, "61.499"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    testing::TempDir dir;
    const std::string song = dir.file("song.mid");
    const std::vector<TimedEvent> events = {{0.0, 0, EventKind::NoteOn(60, 70)},
                                            {c.end_s, 0, EventKind::NoteOff(60)}};
    testing::write_file(song, midi::to_smf(events));
    Console run;
    {
      NoTerminal no_terminal;
      run = cli({"send", song});
    }
    const std::string start = "sending " + song + " to " + kThrough + " from 0.0 s (" + c.length +
                              " s long); any key stops\n";
    // Only the beginning is compared, because the complaint about the missing terminal follows the
    // start line.
    EXPECT_EQ(run.err.substr(0, start.size()), start);
  }
}

}  // namespace
}  // namespace melvark
