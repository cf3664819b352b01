#include "melvark-core/formats/utf8.h"
#include "melvark/platform/midi_ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace melvark::platform {
namespace {

TEST(PortBaseName, DropsOnlyTheTrailingClientAndPortNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
      {"USB MIDI Keyboard:USB MIDI Keyboard MIDI 1 24:0", "USB MIDI Keyboard:USB MIDI Keyboard MIDI 1"},
      {"Synth 128:12", "Synth"},
      {"Synth 24:", "Synth 24:"},
      {"Synth :0", "Synth :0"},
      {"Synth24:0", "Synth24:0"},
      {"Synth 2 4", "Synth 2 4"},
      {"14:0", "14:0"},
      {"", ""},
  };
  for (const auto& [name, base] : cases) EXPECT_EQ(port_base_name(name), base) << name;
}

TEST(LowerCase, WholeUnicode) {
  EXPECT_EQ(lower_case("USB MIDI Keyboard"), "usb midi keyboard");
  EXPECT_EQ(lower_case("ÉTUDE Ärger ΣΟΦΊΑ"), "étude ärger σοφία");
  EXPECT_EQ(lower_case("\xff" "AB"), "\xff" "ab");  // not UTF-8: kept
}

// This machine has no ALSA sequencer: the system's MIDI has no ports and an opening fails with
// a message, never a crash. Where a sequencer exists the lists are whatever it has.
TEST(SystemMidi, NoSequencerMeansNoPorts) {
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has a sequencer";
  ASSERT_EQ(FakeMidi::active(), nullptr);
  EXPECT_TRUE(midi_input_ports().empty());
  EXPECT_TRUE(midi_output_ports().empty());
  auto out = open_midi_output("Midi Through:Midi Through Port-0 14:0");
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
  auto in = open_midi_input("Midi Through:Midi Through Port-0 14:0", [](std::span<const uint8_t>) {});
  ASSERT_FALSE(in);
  EXPECT_FALSE(in.error().empty());
}

TEST(FakeMidiText, FieldsAndFaults) {
  testing::TempDir dir;
  const auto script = dir.path() / "in.txt";
  std::ofstream(script) << "0.5 90 3C 40\n\n1 80 3c 00\n";
  auto setup = FakeMidi::from_text("in=Keys 20:0;out=Midi Through:Midi Through Port-0 14:0|Synth 21:0;busy=Synth 21:0;"
                                   "script=" + script.string() + ";log=/tmp/x.log");
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->inputs, std::vector<std::string>{"Keys 20:0"});
  EXPECT_EQ(setup->outputs, (std::vector<std::string>{"Midi Through:Midi Through Port-0 14:0", "Synth 21:0"}));
  EXPECT_EQ(setup->busy, std::vector<std::string>{"Synth 21:0"});
  ASSERT_EQ(setup->script.size(), 2u);
  EXPECT_EQ(setup->script[1].first, 1.0);
  EXPECT_EQ(setup->script[1].second, (std::vector<uint8_t>{0x80, 0x3C, 0x00}));
  EXPECT_EQ(setup->log_path, "/tmp/x.log");
  EXPECT_FALSE(FakeMidi::from_text("colour=red"));
  EXPECT_FALSE(FakeMidi::from_text("in"));
  EXPECT_FALSE(FakeMidi::from_text("script=/nonexistent/file"));
}

// Run as a child process by the test below, with MELVARK_FAKE_MIDI set before any MIDI use.
TEST(FakeMidiChild, ThruFromTheScriptedInput) {
  if (!std::getenv("MELVARK_TEST_FAKE_MIDI_CHILD")) GTEST_SKIP() << "run by ScriptedInputAndLoggedOutput";
  ASSERT_NE(FakeMidi::active(), nullptr);
  ASSERT_EQ(midi_input_ports(), std::vector<std::string>{"Keys 20:0"});
  auto out = open_midi_output("Out 14:0");
  ASSERT_TRUE(out);
  std::mutex lock;
  int heard = 0;
  auto in = open_midi_input("Keys 20:0", [&](std::span<const uint8_t> bytes) {
    std::lock_guard guard(lock);
    ++heard;
    (*out)->send_raw(bytes);  // a thru, as the keyboard's thru port does
  });
  ASSERT_TRUE(in);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  in->reset();
  EXPECT_EQ(heard, 2);
}

// The variable selects the fake for the whole process: a child process shows it end to end,
// with the scripted input arriving on time and every sent message in the log.
TEST(FakeMidiFromTheEnvironment, ScriptedInputAndLoggedOutput) {
  if (std::getenv("MELVARK_TEST_FAKE_MIDI_CHILD")) GTEST_SKIP();
  testing::TempDir dir;
  const auto script = dir.path() / "in.txt";
  const auto log = dir.path() / "out.log";
  std::ofstream(script) << "0.05 90 3C 40\n0.1 80 3C 00\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "MELVARK_TEST_FAKE_MIDI_CHILD=1 MELVARK_FAKE_MIDI='in=Keys 20:0;out=Out 14:0;script=" +
                              script.string() + ";log=" + log.string() + "' '" + self +
                              "' --gtest_filter=FakeMidiChild.* > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  double first = 0, second = 0;
  std::istringstream(lines[0]) >> first;
  std::istringstream(lines[1]) >> second;
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "Out 14:0 90 3C 40");
  EXPECT_EQ(lines[1].substr(lines[1].find(' ') + 1), "Out 14:0 80 3C 00");
  EXPECT_NEAR(second - first, 0.05, 0.02);
}

}  // namespace
}  // namespace melvark::platform
