/*
 * Follows MIDI input from raw bytes to the player: parsing messages into events, shaping
 * velocities with a Touch curve, and delivering the result to the event channel or a thru port
 * while a take may be recording. The parser and curve tests are tables of inputs and results. The
 * delivery tests call the link directly with a clock that stands still, so time stamps are exact,
 * and the last test reaches the same link through a fake MIDI system with named ports.
 */
#include "melvark/live/midi_in.h"

#include <gtest/gtest.h>

#include <vector>

namespace melvark {
namespace {

using Bytes = std::vector<uint8_t>;

// The expected answer to both "all off" controllers, in order: a note-off for each of the 88 keys
// from 21 to 108, then the three pedals at 0.
std::vector<EventKind> all_notes_off() {
  std::vector<EventKind> out;
  for (uint8_t key = 21; key <= 108; ++key) out.push_back(EventKind::NoteOff(key));
  out.push_back(EventKind::Sustain(0));
  out.push_back(EventKind::Sostenuto(0));
  out.push_back(EventKind::Soft(0));
  return out;
}

TEST(ParseMidi, MessagesTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<EventKind> events;
  };
  // Keys outside 21 to 108 give no event, and a missing data byte reads as 0. That is why a bare
  // 0x90 yields nothing: it means key 0, below the range. The low nibble, the channel, has no
  // influence on the parsed events.
  const Case cases[] = {
      {"note on", {0x93, 60, 100}, {EventKind::NoteOn(60, 100)}},
      {"note on at velocity 0 is a note off", {0x90, 60, 0}, {EventKind::NoteOff(60)}},
      {"below A0 gives nothing", {0x90, 10, 0}, {}},
      {"above C8 gives nothing", {0x90, 109, 50}, {}},
      {"note off ignores its velocity", {0x85, 108, 77}, {EventKind::NoteOff(108)}},
      {"running status cut short counts as velocity 0", {0x90, 60}, {EventKind::NoteOff(60)}},
      {"a bare status byte reads key 0", {0x90}, {}},
      {"empty", {}, {}},
      {"sustain", {0xB0, 64, 127}, {EventKind::Sustain(127)}},
      {"sostenuto", {0xB2, 66, 1}, {EventKind::Sostenuto(1)}},
      {"soft", {0xBF, 67, 64}, {EventKind::Soft(64)}},
      {"modulation", {0xB0, 1, 5}, {EventKind::Control(1, 5)}},
      {"expression", {0xB0, 11, 100}, {EventKind::Control(11, 100)}},
      {"channel volume gives nothing", {0xB0, 7, 100}, {}},
      {"all notes off", {0xB9, 123, 0}, all_notes_off()},
      {"all sound off", {0xB0, 120, 0}, all_notes_off()},
      {"program change", {0xC0, 5}, {}},
      {"pitch bend", {0xE0, 0, 64}, {}},
      {"aftertouch", {0xA0, 60, 10}, {}},
      {"clock", {0xF8}, {}},
      {"system exclusive", {0xF0, 0x7E, 0x7F, 0xF7}, {}},
      {"a data byte alone", {0x3C, 0x40}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_midi(c.bytes), c.events);
  }
  // 88 keys and 3 pedals make 91, a check that does not depend on the helper above.
  EXPECT_EQ(parse_midi(Bytes{0xB0, 123, 0}).size(), 91u);
}

TEST(Touch, TextRoundTripsUpToThePrintedDecimals) {
  Touch linear;
  EXPECT_EQ(linear.text(), "linear 0.500 1 127 0.1250 0.2500 0.3750 0.5000 0.6250 0.7500 0.8750 1.0000");

  Touch custom;
  custom.shape = Shape::Custom;
  // More decimals than the text keeps: 0.12345 is printed as 0.123 and 0.33333 as 0.3333. The
  // first print loses them, but reading that text and printing it again must give the same string.
  custom.amount = 0.12345;
  custom.softest = 20;
  custom.loudest = 110;
  custom.points = {0.1, 0.15, 0.33333, 0.4, 0.55556, 0.7, 0.9, 0.95};
  custom.all = true;
  const std::string text = custom.text();
  EXPECT_EQ(text, "custom 0.123 20 110 0.1000 0.1500 0.3333 0.4000 0.5556 0.7000 0.9000 0.9500 all");
  const std::optional<Touch> back = Touch::from_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->text(), text);
  EXPECT_EQ(back->shape, Shape::Custom);
  EXPECT_TRUE(back->all);
  EXPECT_NEAR(back->amount, 0.123, 1e-12);
}

// Shape names are read in either case and fields may be split by any run of blanks or tabs. A
// finite amount outside 0 to 1 is clamped, so 2 reads as 1, while inf and nan are refused.
// Velocity bounds are whole numbers from 1 to 127 and are refused, not clamped, when outside.
TEST(Touch, FromTextTable) {
  const std::string pts = " 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8";
  struct Case {
    std::string text;
    bool reads;
    Shape shape = Shape::Linear;
    double amount = 0;
    bool all = false;
  };
  // The flag is set only by a lower-case "all", and words after it are ignored. "ALL" still reads,
  // but leaves the flag false.
  const Case cases[] = {
      {"Heavy 2 1 127" + pts, true, Shape::Heavy, 1.0},
      {"  light\t-1   1 127" + pts + "\n", true, Shape::Light, 0.0},
      {"FIXED 0.5 +5 127" + pts + " all trailing words", true, Shape::Fixed, 0.5, true},
      {"custom 0.5 1 127" + pts + " ALL", true, Shape::Custom, 0.5, false},
      {"linear 0.5 0 127" + pts, false},
      {"linear 0.5 1 128" + pts, false},
      {"linear 0.5 1 256" + pts, false},
      {"linear inf 1 127" + pts, false},
      {"linear nan 1 127" + pts, false},
      {"linear 0.5 1 127 0.1 0.2", false},
      {"linear 0.5 1.5 127" + pts, false},
      {"soft 0.5 1 127" + pts, false},
      {"linear x 1 127" + pts, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Touch> t = Touch::from_text(c.text);
    ASSERT_EQ(t.has_value(), c.reads);
    // A refused text has no Touch to compare, so the default fields of such a row are not looked
    // at.
    if (!t) continue;
    EXPECT_EQ(t->shape, c.shape);
    // Exact comparison works here because 0, 0.5 and 1 have exact binary forms.
    EXPECT_EQ(t->amount, c.amount);
    EXPECT_EQ(t->all, c.all);
  }
  // Points are clamped to 0 to 1 like the amount: -1 becomes 0 and 2 becomes 1.
  const std::optional<Touch> clamped = Touch::from_text("custom 0.5 1 127 -1 2 0.3 0.4 0.5 0.6 0.7 0.8");
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->points[0], 0.0);
  EXPECT_EQ(clamped->points[1], 1.0);
}

TEST(Touch, CurvesTable) {
  auto touch = [](Shape shape, double amount) {
    Touch t;
    t.shape = shape;
    t.amount = amount;
    // The points sit at x = 1/8, 2/8 up to 8/8, with (0, 0) implied before them. They fall from
    // 0.8 to 0.2 at the start, since a custom curve need not rise.
    t.points = {0.8, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.9};
    return t;
  };
  struct Case {
    Touch touch;
    double x;
    double y;
  };
  // Input is clamped to 0 to 1 before shaping, and Fixed gives 1 even at x = 0. For Custom, 0.1875
  // is 1.5/8, midway between the first two points: (0.8 + 0.2) / 2 = 0.5.
  const Case cases[] = {
      {touch(Shape::Linear, 0.5), 0.3, 0.3},
      {touch(Shape::Linear, 0.5), 1.7, 1.0},
      {touch(Shape::Linear, 0.5), -0.2, 0.0},
      {touch(Shape::Light, 1.0), 0.0625, 0.5},   // x^0.25
      {touch(Shape::Light, 3.0), 0.0625, 0.5},   // amount clamped to 1
      {touch(Shape::Heavy, 1.0), 0.5, 0.0625},   // x^4
      {touch(Shape::Heavy, 0.5), 0.25, 0.0625},  // x^2
      {touch(Shape::Fixed, 0.5), 0.0, 1.0},
      {touch(Shape::Custom, 0.5), 0.0, 0.0},
      {touch(Shape::Custom, 0.5), 1.0 / 16, 0.4},  // between (0, 0) and (1/8, 0.8)
      {touch(Shape::Custom, 0.5), 0.125, 0.8},
      {touch(Shape::Custom, 0.5), 0.1875, 0.5},    // halfway from 0.8 down to 0.2
      {touch(Shape::Custom, 0.5), 0.9375, 0.8},    // halfway from 0.7 to 0.9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << shape_name(c.touch.shape) << " x=" << c.x);
    EXPECT_NEAR(c.touch.curve(c.x), c.y, 1e-12);
  }
  // Samples the active curve at the eight point positions, ignoring the stored points: index 3 is
  // x = 4/8, and 0.5 squared is 0.25.
  const auto drawn = touch(Shape::Heavy, 0.5).as_drawn();
  EXPECT_NEAR(drawn[3], 0.25, 1e-12);
  EXPECT_NEAR(drawn[7], 1.0, 1e-12);
}

// The callback's work, driven directly: a host clock stands still at a frame the test sets.
struct Link {
  Link() {
    clock->frames = 5000;
    // The link shares these objects with the test. With the clock at 5000 and a delay of 240, each
    // delivered event is stamped 5240.
    link = {events, velocities, thru, take, clock, 240};
  }
  // Empties the channel, so a later call returns only what arrived since the one before.
  std::vector<LiveEvent> received() {
    std::vector<LiveEvent> out;
    LiveEvent e;
    while (events->receive(e)) out.push_back(e);
    return out;
  }
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(1024);
  std::shared_ptr<Velocities> velocities = std::make_shared<Velocities>();
  std::shared_ptr<ThruPort> thru = std::make_shared<ThruPort>();
  std::shared_ptr<KeyTake> take = std::make_shared<KeyTake>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>(48000.0, true);
  MidiLink link;
};

TEST(MidiLink, ShapesNoteOnsStampsAndRecords) {
  Link l;
  for (auto& v : l.velocities->table) v = 100;  // a Fixed curve with loudest 100
  // Starts the count in the upper half at 5, to show that a shaped note adds one and replaces both
  // velocity bytes.
  l.velocities->last = 0x00050000;
  l.take->arm();
  l.link.deliver(Bytes{0x92, 60, 37});
  l.link.deliver(Bytes{0x90, 62});  // cut short: velocity 0, not shaped
  l.link.deliver(Bytes{0xB2, 64, 127});
  const auto got = l.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].time, 5240u);
  EXPECT_EQ(got[0].channel, 2);
  EXPECT_EQ(got[0].kind, EventKind::NoteOn(60, 100));
  EXPECT_EQ(got[1].kind, EventKind::NoteOff(62));
  EXPECT_EQ(got[1].channel, 0);
  EXPECT_EQ(got[2].kind, EventKind::Sustain(127));
  // The count went from 5 to 6, not 7: only the first message was shaped, with 37 played and 100
  // as the result.
  EXPECT_EQ(l.velocities->last.load(), (6u << 16) | (37u << 8) | 100u);
  const auto kept = l.take->take_out();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  // The take keeps the shaped velocity and the delayed time, the same values the player received.
  EXPECT_EQ((*kept)[0], std::make_pair(uint64_t{5240}, EventKind::NoteOn(60, 100)));
}

class RecordingPort final : public Port {
 public:
  bool send_raw(std::span<const uint8_t> bytes) override {
    sent.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  std::vector<Bytes> sent;
};

TEST(MidiLink, ThruPortPlaysInsteadOfTheEngineOnlyWhenOn) {
  Link l;
  auto port = std::make_unique<RecordingPort>();
  // The raw pointer is taken before ownership moves to the ThruPort, and stays valid as long as
  // the port is held there.
  RecordingPort* seen = port.get();
  for (auto& v : l.velocities->table) v = 90;
  l.thru->port = std::move(port);
  l.thru->on = true;
  l.take->arm();
  l.link.deliver(Bytes{0x90, 60, 30});
  l.link.deliver(Bytes{0xE0, 0, 64});  // unknown to the engine, still passed through
  EXPECT_TRUE(l.received().empty());
  ASSERT_EQ(seen->sent.size(), 2u);
  // The port gets the shaped velocity, 90 instead of 30, while the pitch bend goes through byte
  // for byte.
  EXPECT_EQ(seen->sent[0], (Bytes{0x90, 60, 90}));
  EXPECT_EQ(seen->sent[1], (Bytes{0xE0, 0, 64}));
  // Recording goes on while the thru port plays, but the pitch bend yields no event, so just the
  // note is kept.
  EXPECT_EQ(l.take->take_out()->size(), 1u);

  l.thru->on = false;
  l.link.deliver(Bytes{0x90, 60, 30});
  EXPECT_EQ(l.received().size(), 1u);
  EXPECT_EQ(seen->sent.size(), 2u);
}

// A note before arm() is dropped and a Volume event is skipped even while armed, so the take
// begins with the event at 3. Taking the events out also ends the recording.
TEST(KeyTakeRecording, LevelsAreNeverKept) {
  KeyTake take;
  take.played(1, EventKind::NoteOn(60, 1));  // not recording
  EXPECT_FALSE(take.recording());
  take.arm();
  take.played(2, EventKind::Volume(-3.0f));
  take.played(3, EventKind::NoteOn(60, 1));
  const auto kept = take.take_out();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().first, 3u);
  EXPECT_FALSE(take.recording());
}

TEST(ConnectMidi, PortsByPartOfTheirName) {
  // The third list makes "Held Keyboard" a port that exists but cannot be opened.
  platform::FakeMidi& fake = platform::FakeMidi::install(
      {{"Midi Through:Midi Through Port-0 14:0", "USB MIDI Keyboard:USB MIDI Keyboard MIDI 1 24:0",
        "Other USB Thing 28:0", "Held Keyboard 30:0"},
       {},
       {"Held Keyboard 30:0"},
       {},
       {}});
  Link l;
  struct Case {
    std::string part;
    std::string opened;  // empty: fails with `error`
    std::string error;
  };
  // Matching ignores case and accepts any part of the name, and the first port that fits wins:
  // "usb" fits two ports here, and an empty part fits them all.
  const Case cases[] = {
      {"usb", "USB MIDI Keyboard:USB MIDI Keyboard MIDI 1 24:0", ""},
      {"", "Midi Through:Midi Through Port-0 14:0", ""},
      {"THING", "Other USB Thing 28:0", ""},
      // The client numbers change on every plug-in: they never match.
      {"24:0", "", "no MIDI input matching '24:0'"},
      {"piano", "", "no MIDI input matching 'piano'"},
      {"held", "", "cannot open MIDI input 'Held Keyboard 30:0': the port is in use by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    // The connection lives for one turn of the loop, so each port is closed again before the next
    // case opens one.
    auto connected = connect_midi_link(l.link, c.part);
    if (c.opened.empty()) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error(), c.error);
      continue;
    }
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(connected->name, c.opened);
    EXPECT_EQ(fake.open_inputs(c.opened), 1);
  }
  EXPECT_EQ(fake.open_inputs("Other USB Thing 28:0"), 0);  // closed with its connection

  // Messages from the port reach the player through the callback.
  auto connected = connect_midi_link(l.link, "usb");
  ASSERT_TRUE(connected);
  fake.play(connected->name, Bytes{0x90, 64, 50});
  const auto got = l.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::NoteOn(64, 50));
  // Once the input is gone, the same port's messages must no longer reach the player.
  connected->input.reset();
  fake.play("USB MIDI Keyboard:USB MIDI Keyboard MIDI 1 24:0", Bytes{0x90, 65, 50});
  EXPECT_TRUE(l.received().empty());
}

}  // namespace
}  // namespace melvark
