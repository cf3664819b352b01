// Windows' MIDI ports: the names a remembered port is matched by, and the fake ports that stand
// in for the multimedia MIDI devices in tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "melvark/platform/midi_ports.h"

namespace melvark::platform {
namespace {

TEST(MidiPortsWindows, TheListPlaceIsNotPartOfAPortsBaseName) {
  const std::pair<std::string, std::string> cases[] = {
      {"LoopBe Internal MIDI 1", "LoopBe Internal MIDI"},
      {"Port 2 0", "Port 2"},                  // a device whose own name ends in a number
      {"USB Keys 12", "USB Keys"},
      {"Keys", "Keys"},                        // nothing to take off
      {"Keys2", "Keys2"},                      // no space before the number
      {"7", "7"},
      {"", ""},
      {"Synth 14:0", "Synth 14:0"},            // not Windows' form
  };
  for (const auto& [name, base] : cases) EXPECT_EQ(port_base_name(name), base) << name;
}

TEST(MidiPortsWindows, SongsGoToTheLoopBeCableByDefault) {
  EXPECT_STREQ(default_output_port(), "loopbe");
}

TEST(MidiPortsWindows, FakePortsStandInForTheSystemsAndRecordWhatIsSent) {
  Result<FakeMidi::Setup> setup =
      FakeMidi::from_text("in=Keys 0;out=LoopBe Internal MIDI 1|Synth 2;busy=Synth 2");
  ASSERT_TRUE(setup.ok()) << setup.error();
  FakeMidi& fake = FakeMidi::install(std::move(*setup));
  EXPECT_EQ(midi_output_ports(), (std::vector<std::string>{"LoopBe Internal MIDI 1", "Synth 2"}));
  EXPECT_FALSE(open_midi_output("Synth 2").ok());
  Result<std::unique_ptr<MidiOutput>> out = open_midi_output("LoopBe Internal MIDI 1");
  ASSERT_TRUE(out.ok()) << out.error();
  const uint8_t note[] = {0x90, 60, 100};
  EXPECT_TRUE((*out)->send_raw(note));
  ASSERT_EQ(fake.sent().size(), 1u);
  EXPECT_EQ(fake.sent()[0].port, "LoopBe Internal MIDI 1");

  std::vector<uint8_t> heard;
  Result<std::unique_ptr<MidiInput>> in =
      open_midi_input("Keys 0", [&](std::span<const uint8_t> b) { heard.assign(b.begin(), b.end()); });
  ASSERT_TRUE(in.ok()) << in.error();
  fake.play("Keys 0", {0x90, 64, 90});
  EXPECT_EQ(heard, (std::vector<uint8_t>{0x90, 64, 90}));
}

}  // namespace
}  // namespace melvark::platform
