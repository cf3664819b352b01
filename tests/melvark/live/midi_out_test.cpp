/*
 * Checks the way from a timed performance to bytes at a MIDI output. Events become a Song of timed
 * messages, a Follower releases those messages as a playing position moves, a Sender does this
 * against a real clock, and run_send wraps it for the command line. The Follower tests call step
 * with a made-up time and so can count milliseconds, while the Sender and SendCommand tests run in
 * real time and need margins. What goes out is recorded by Collect or by the fake MIDI backend,
 * and on stopping, the tests expect held notes and touched controllers to be reset.
 */
#include "melvark/live/midi_out.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "melvark-core/base/numtext.h"
#include "test_util.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;

// The channel goes into the low four bits of the status byte, so a note on for channel 2 starts
// with 0x92. A note on with velocity 0 would mean a note off in MIDI, so it is raised to 1, and
// 200 is held to 127. The Volume event has no message, which is why eight events give seven.
TEST(Song, MessagesFromAPerformance) {
  Performance p;
  p.events = {{0.0, 2, EventKind::NoteOn(60, 0)},   {0.1, 2, EventKind::NoteOn(61, 200)},
              {0.2, 0, EventKind::NoteOff(60)},     {0.3, 15, EventKind::Sustain(127)},
              {0.4, 1, EventKind::Sostenuto(5)},    {0.5, 1, EventKind::Soft(6)},
              {0.6, 4, EventKind::Control(11, 70)}, {0.7, 0, EventKind::Volume(-3.0f)}};
  const Song song = Song::from(p);
  const std::vector<Message> expected = {{0x92, 60, 1},  {0x92, 61, 127}, {0x80, 60, 0}, {0xBF, 64, 127},
                                         {0xB1, 66, 5},  {0xB1, 67, 6},   {0xB4, 11, 70}};
  ASSERT_EQ(song.messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(song.messages[i].message, expected[i]) << i;
}

// The two queries cut the song at the same point without overlap: pedals_at looks strictly before
// the time, first_at finds the first message at or after it. At 0.6 the sustain is therefore still
// the 0 from 0.4, and the 80 sent at 0.6 itself counts from 0.65 on. Controller 7 is no pedal and
// stays out.
TEST(Song, PedalsAtAPointAndTheFirstMessageThere) {
  Song song;
  song.messages = {{0.1, {0xB0, 64, 100}}, {0.2, {0xB1, 67, 30}}, {0.3, {0xB0, 7, 90}},
                   {0.4, {0xB0, 64, 0}},   {0.5, {0x90, 60, 9}},  {0.6, {0xB0, 64, 80}}};
  EXPECT_EQ(song.pedals_at(0.6), (std::vector<Message>{{0xB0, 64, 0}, {0xB1, 67, 30}}));
  EXPECT_EQ(song.pedals_at(0.65), (std::vector<Message>{{0xB0, 64, 80}, {0xB1, 67, 30}}));
  EXPECT_TRUE(song.pedals_at(0.1).empty());
  // Times between two messages give the later one, and a time past the end gives the number of
  // messages, 6, as an end index.
  EXPECT_EQ(song.first_at(0.45), 4u);
  EXPECT_EQ(song.first_at(0.5), 4u);
  EXPECT_EQ(song.first_at(9.0), 6u);
}

// Records what a Follower or Sender sends. The vector is shared with the test because the sink
// itself is handed over and may be gone by the time the test looks. Nothing locks the vector, so a
// test with a sending thread reads it after that thread has ended.
class Collect final : public Sink {
 public:
  // `count`, when given, counts the messages so another thread can wait for them.
  explicit Collect(std::shared_ptr<std::vector<Message>> out,
                   std::atomic<std::size_t>* count = nullptr)
      : out_(std::move(out)), count_(count) {}
  void send(const Message& m) override {
    // Store first, count second: the release here pairs with the acquire load in the waiting test,
    // so a count of 3 means three messages are already in the vector.
    out_->push_back(m);
    if (count_ != nullptr) count_->fetch_add(1, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::vector<Message>> out_;
  std::atomic<std::size_t>* count_;
};

// A song of a note every 0.1 s (each held 0.05 s) with the sustain down from 0.55 s, followed in
// steps of 1 ms.
struct Follow {
  Follow() {
    Song song;
    for (int i = 0; i < 40; ++i) {
      const double t = 0.1 * i;
      // Pushed ahead of the note at 0.5 although it is later, so the list is out of order until
      // the sort below.
      if (i == 5) song.messages.push_back({0.55, {0xB0, 64, 127}});
      song.messages.push_back({t, {0x90, static_cast<uint8_t>(40 + i), 80}});
      song.messages.push_back({t + 0.05, {0x80, static_cast<uint8_t>(40 + i), 0}});
    }
    // Stable, so messages at the same time stay in the order they were pushed.
    std::stable_sort(song.messages.begin(), song.messages.end(),
                     [](const Song::Timed& a, const Song::Timed& b) { return a.time_s < b.time_s; });
    follower = std::make_unique<Follower>(std::move(song), std::make_unique<Collect>(sent));
  }
  // Runs `ms` steps, the position moving with the time from `position` on.
  void run(int ms, std::optional<double> position) {
    for (int i = 0; i < ms; ++i) {
      // The position restarts from the argument on each call, while now carries on from the call
      // before. A test makes a seek by passing a position that doesn't continue the last one, and
      // an empty position stands for a player that isn't playing.
      follower->step(position ? std::optional<double>(*position + i * 0.001) : std::nullopt, now);
      now += 0.001;
    }
  }
  std::shared_ptr<std::vector<Message>> sent = std::make_shared<std::vector<Message>>();
  std::unique_ptr<Follower> follower;
  double now = 0;
};

// The first step is at 0 and the 61st at 0.060, hence 61 steps for 60 ms. The limit of 200 ends
// the loop if the lock never comes.
TEST(Follower, LocksAfterSixtyMillisecondsOfSteadyPosition) {
  Follow f;
  int steps = 0;
  while (!f.follower->locked() && steps < 200) {
    f.run(1, f.now);
    ++steps;
  }
  EXPECT_NEAR(steps, 61, 1);
  EXPECT_TRUE(f.sent->empty());  // no pedal down at 0.06
  // The note at 0 is behind the lock point; the one at 0.1 comes in time.
  f.run(100, f.now);
  // These 100 steps reach about 0.16 s, which takes in the note at 0.1, number 41. Had the
  // follower caught up on the past, note 40 would be at the front.
  ASSERT_FALSE(f.sent->empty());
  EXPECT_EQ(f.sent->front(), (Message{0x90, 41, 80}));
}

// Takes one follower through a seek it absorbs and one it doesn't. The indices into the sent
// messages mark where each phase begins, so the phases must run in this order.
TEST(Follower, SmallSeekIsAbsorbedLargeSeekSilencesAndRelocksWithPedals) {
  Follow f;
  f.run(1000, 0.0);
  ASSERT_TRUE(f.follower->locked());
  const std::size_t before = f.sent->size();
  // 0.05 s ahead: no silence, the clock slews toward it.
  f.run(200, 1.05);
  EXPECT_TRUE(f.follower->locked());
  const auto resets = std::count_if(f.sent->begin() + static_cast<std::ptrdiff_t>(before), f.sent->end(),
                                    [](const Message& m) { return (m[0] & 0xF0) == 0xB0 && m[2] == 0; });
  EXPECT_EQ(resets, 0);
  // The last step had position 1.249. A clock that merely ran on from 0.999 would stand at 1.199
  // after these 200 steps, so anything above that shows it gained on the position.
  EXPECT_GT(f.follower->clock(), 1.05 + 0.199 - 0.05);

  // 1 s ahead, with a note held (the note at 1.2 s starts at 1.2, ends at 1.25).
  f.run(5, 1.2);  // at 1.2..1.205 (a jump of 0.05 - 0 from the slewed clock is absorbed)
  // Taken right before the jump, so the slice built from here holds just what the one jumping step
  // sent.
  const std::size_t at_jump = f.sent->size();
  f.run(1, 2.23);
  EXPECT_FALSE(f.follower->locked());
  // Silence: the held note off and the sustain to 0.
  std::vector<Message> silence(f.sent->begin() + static_cast<std::ptrdiff_t>(at_jump), f.sent->end());
  // Note 52 is 40 + 12, the note that began at 1.2. Both messages are searched for, since their
  // order within the silence doesn't matter here.
  EXPECT_NE(std::find(silence.begin(), silence.end(), Message{0x80, 52, 0}), silence.end());
  EXPECT_NE(std::find(silence.begin(), silence.end(), Message{0xB0, 64, 0}), silence.end());

  // Relocks about 60 ms later, first restoring the sustain of that point.
  int steps = 0;
  while (!f.follower->locked() && steps < 200) {
    // A run of one step uses the position as given, so the movement has to come from the step
    // count.
    f.run(1, 2.231 + steps * 0.001);
    ++steps;
  }
  EXPECT_NEAR(steps, 60, 2);
  // The index right after the silence. Finding the sustain there also proves that no note slipped
  // out while unlocked and that the pedal came before the first new note.
  const std::size_t relock = at_jump + silence.size();
  ASSERT_GT(f.sent->size(), relock);
  EXPECT_EQ((*f.sent)[relock], (Message{0xB0, 64, 127}));
}

TEST(Follower, FrozenPositionUnlocksAndResumesOnlyWhenSteady) {
  Follow f;
  f.run(500, 0.0);
  ASSERT_TRUE(f.follower->locked());
  int steps = 0;
  while (f.follower->locked() && steps < 200) {
    // The position stays at 0.5 while the time runs on. A clock without correction would be more
    // than 0.08 s ahead at about the 82nd step; being drawn back toward the position, it takes
    // some twenty steps longer.
    f.follower->step(0.5, f.now);  // paused at 0.5
    f.now += 0.001;
    ++steps;
  }
  EXPECT_NEAR(steps, 102, 2);  // the first step more than 0.08 s from the slewing clock
  // Counted after the unlocking step, so whatever that step sent is included and the next check
  // covers the idle time alone.
  const std::size_t after = f.sent->size();
  f.run(300, std::nullopt);  // not playing
  EXPECT_EQ(f.sent->size(), after);
  f.run(200, 0.5);
  EXPECT_TRUE(f.follower->locked());
}

// Reads plain seconds or minutes and seconds, so 1:35 is 1 * 60 + 35 = 95, with spaces allowed
// around the parts. More than one colon, a missing part or a letter gives no value. In -0:5 the
// sign stands on zero minutes and the result is 5.
TEST(ParseTime, Table) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"95", 95.0},   {"1:35", 95.0}, {"1 : 35", 95.0}, {"0:35.8", 35.8}, {" 12.5 ", 12.5},
      {"1:2:3", {}},  {"abc", {}},    {"1:x", {}},      {"", {}},         {":5", {}},
      {"-0:5", 5.0},  {"+3", 3.0},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    const auto got = parse_time(text);
    // Must stop the case on a mismatch, because the comparison below reads both values.
    ASSERT_EQ(got.has_value(), seconds.has_value());
    if (got) {
      EXPECT_NEAR(*got, *seconds, 1e-12);
    }
  }
}

TEST(Connect, PortsByName) {
  // The second list holds the output names, and a name repeated in the third is a port that
  // refuses to open.
  platform::FakeMidi::install({{},
                               {"Midi Through:Midi Through Port-0 14:0", "LoopBe Internal MIDI longer 20:0",
                                "loopbe 21:0", "Busy Synth 22:0"},
                               {"Busy Synth 22:0"},
                               {},
                               {}});
  struct Case {
    std::string part;
    std::string opened;
    std::string error;
  };
  // Matching ignores case and accepts a part of the name. The plain loopbe wins over the longer
  // LoopBe port listed before it because it equals the name without its trailing number. That
  // number can't be searched for, so 21:0 finds nothing and the error lists the ports there are.
  const Case cases[] = {
      {"loopbe", "loopbe 21:0", ""},  // an exact match comes first
      {"LOOPBE INTERNAL", "LoopBe Internal MIDI longer 20:0", ""},
      {"Midi Through", "Midi Through:Midi Through Port-0 14:0", ""},
      {"21:0", "", "no MIDI output port matching '21:0' (there are: Midi Through:Midi Through Port-0 14:0, "
                   "LoopBe Internal MIDI longer 20:0, loopbe 21:0, Busy Synth 22:0)"},
      {"busy", "", "cannot open MIDI output 'Busy Synth 22:0': the port is in use by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    auto connected = connect(c.part);
    if (c.opened.empty()) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error(), c.error);
    } else {
      ASSERT_TRUE(connected) << connected.error();
      EXPECT_EQ(connected->name, c.opened);
    }
  }
  // With no outputs at all the error says so instead of showing an empty list.
  platform::FakeMidi::install({});
  auto none = connect("anything");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no MIDI output port matching 'anything' (this machine has none)");
}

// The song leaves a note held and two controllers raised, so stopping has three things to undo:
// first the note on its own channel, then the controllers in the order they were touched.
TEST(Sender, StopSilencesHeldNotesAndControls) {
  Song song;
  song.messages = {{0.0, {0xB0, 64, 100}}, {0.0, {0x91, 60, 70}}, {0.01, {0xB0, 1, 20}}};
  auto sent = std::make_shared<std::vector<Message>>();
  std::atomic<std::size_t> count{0};
  const auto started = std::chrono::steady_clock::now();
  auto sender = Sender::start(std::move(song), std::make_unique<Collect>(sent, &count), [started] {
    // The position starts at -0.1 to give the follower its 60 ms to lock before the messages at
    // 0.0. Starting at 0, it would lock behind the whole song and send no note.
    return std::optional<double>(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - 0.1);
  });
  // Stop once the whole song is out (a loaded or sanitised run may take longer than its 0.11 s).
  const auto deadline = started + 10s;
  while (count.load(std::memory_order_acquire) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The resets are sent while the sender goes away, so the vector is complete, and free of the
  // other thread, after this line.
  sender.reset();
  ASSERT_EQ(sent->size(), 6u);
  EXPECT_EQ((*sent)[3], (Message{0x81, 60, 0}));
  EXPECT_EQ((*sent)[4], (Message{0xB0, 64, 0}));
  EXPECT_EQ((*sent)[5], (Message{0xB0, 1, 0}));
}

// `send` with the fake backend: a key source that never sees a key.
class NoKeys final : public KeyWait {
 public:
  Status enter_raw() override {
    entered = true;
    return {};
  }
  void leave_raw() override { left = true; }
  // Sleeps for the whole timeout as a real wait without a key would, so a caller that waits in a
  // loop is paced by it and doesn't spin.
  bool key_pressed(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  // Show whether raw key mode was entered and given back.
  bool entered = false, left = false;
};

// What run_send needs: two fake ports, a folder for songs, a key source and separate streams for
// output and messages. Each song is written to the same file name, so a second write_song replaces
// the first.
struct SendRig {
  SendRig() {
    fake = &platform::FakeMidi::install({{}, {"Midi Through:Midi Through Port-0 14:0", "Synth 20:0"}, {}, {}, {}});
  }
  std::string write_song(const std::vector<TimedEvent>& events) {
    const auto path = dir.path() / "song.mid";
    const std::vector<uint8_t> bytes = midi::to_smf(events);
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // whole before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  testing::TempDir dir;
  platform::FakeMidi* fake = nullptr;
  NoKeys keys;
  std::ostringstream out, err;
};

TEST(SendCommand, ListsThePorts) {
  SendRig rig;
  SendArgs args;
  args.list = true;
  ASSERT_TRUE(run_send(args, rig.out, rig.err, rig.keys));
  EXPECT_EQ(rig.out.str(), "Midi Through:Midi Through Port-0 14:0\nSynth 20:0\n");
  EXPECT_EQ(rig.err.str(), "");
}

// Notes start each 0.1 s and end 0.075 s later, with the sustain at 0.25 and 0.45, so no two
// events share a time and the expected order is unambiguous. The last note off falls at 0.5 +
// 0.075 = 0.575. No port is asked for, and the first one listed is used.
TEST(SendCommand, DeliversEveryEventInOrderOnTime) {
  SendRig rig;
  std::vector<TimedEvent> events;
  for (int i = 0; i < 6; ++i) {
    events.push_back({0.1 * i, 1, EventKind::NoteOn(static_cast<uint8_t>(60 + i), 90)});
    events.push_back({0.1 * i + 0.075, 1, EventKind::NoteOff(static_cast<uint8_t>(60 + i))});
  }
  events.push_back({0.25, 1, EventKind::Sustain(127)});
  events.push_back({0.45, 1, EventKind::Sustain(0)});
  std::stable_sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.time_s < b.time_s; });
  SendArgs args;
  args.input = rig.write_song(events);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_send(args, rig.out, rig.err, rig.keys));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Result<Song> read = Song::load(args.input);
  ASSERT_TRUE(read);
  const double last = read->messages.back().time_s;
  EXPECT_NEAR(last, 0.575, 1e-9);
  EXPECT_EQ(rig.err.str(), "sending " + args.input +
                               " to Midi Through:Midi Through Port-0 14:0 from 0.0 s (0.575 s long); any key "
                               "stops\n");
  EXPECT_TRUE(rig.keys.entered && rig.keys.left);
  // From 0.2 s before the start to 0.5 s after the last message.
  EXPECT_GT(took, 0.2 + 0.575 + 0.5 - 0.01);

  const auto sent = rig.fake->sent();
  // Every message, then the reset of the sustain the song touched.
  ASSERT_EQ(sent.size(), events.size() + 1);
  // The song's own last sustain value is already 0, yet the reset still comes: having been touched
  // is what counts.
  EXPECT_EQ(sent.back().bytes, (std::vector<uint8_t>{0xB1, 64, 0}));
  const Song song = Song::from(Performance{events, 0, 0});
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(sent[i].port, "Midi Through:Midi Through Port-0 14:0");
    ASSERT_EQ(sent[i].bytes.size(), 3u);
    EXPECT_EQ((Message{sent[i].bytes[0], sent[i].bytes[1], sent[i].bytes[2]}), song.messages[i].message) << i;
    // The spacing of the song, within the 1 ms tick and a loaded machine's scheduling.
    const double gap = std::chrono::duration<double>(sent[i].at - sent[0].at).count();
    // The first message is at 0.0, so the gap to it can be compared with the song time directly,
    // and a late message doesn't shift the check of the ones after it.
    EXPECT_NEAR(gap, song.messages[i].time_s, 0.015) << i;
  }
}

// Playing starts at 9.8 for an asked time of 10, and locking takes 60 ms more. The note at 9.7 is
// therefore left out and the one at 9.9 is sent, while the sustain set at 0.0 still holds and is
// restored with its value of 100.
TEST(SendCommand, StartsTwoTenthsBeforeTheAskedTimeWithThePedalsThen) {
  SendRig rig;
  const std::vector<TimedEvent> events = {{0.0, 0, EventKind::Sustain(100)},
                                          {0.5, 0, EventKind::NoteOn(40, 50)},
                                          {0.7, 0, EventKind::NoteOff(40)},
                                          {9.7, 0, EventKind::NoteOn(41, 50)},
                                          {9.9, 0, EventKind::NoteOn(42, 50)},
                                          {10.0, 0, EventKind::NoteOff(42)}};
  SendArgs args;
  args.input = rig.write_song(events);
  args.port = "synth";
  args.from = "0:10";
  ASSERT_TRUE(run_send(args, rig.out, rig.err, rig.keys));
  EXPECT_NE(rig.err.str().find(" to Synth 20:0 from 10.0 s ("), std::string::npos) << rig.err.str();
  std::vector<Message> got;
  for (const auto& s : rig.fake->sent()) got.push_back({s.bytes[0], s.bytes[1], s.bytes[2]});
  // Locked at about 9.86: the sustain of that point, the notes from there, then the silence.
  const std::vector<Message> expected = {{0xB0, 64, 100}, {0x90, 42, 50}, {0x80, 42, 0}, {0xB0, 64, 0}};
  EXPECT_EQ(got, expected);
}

// The file is missing and the time unreadable at once, and the error is about the time, so the
// time is read first.
TEST(SendCommand, Failures) {
  SendRig rig;
  SendArgs args;
  args.input = (rig.dir.path() / "missing.mid").string();
  args.from = "soon";
  auto bad_time = run_send(args, rig.out, rig.err, rig.keys);
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error(), "--from: cannot read 'soon' as a time");
  args.from = "0";
  auto missing = run_send(args, rig.out, rig.err, rig.keys);
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test. The rest of the text is left open.
  EXPECT_EQ(missing.error().rfind(args.input + ": ", 0), 0u) << missing.error();
  // Each message names the file: a damaged one, and what is no regular file (a device would be
  // read without end, a FIFO without a writer would wait for ever).
  const std::string damaged = (rig.dir.path() / "damaged.mid").string();
  testing::write_file(damaged, {'M', 'T', 'h', 'd', 0, 0});
  const std::string fifo = (rig.dir.path() / "pipe.mid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> unreadable[] = {
      {damaged, damaged + ": invalid MIDI file: "},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {fifo, fifo + ": not a regular file"},
  };
  for (const auto& [path, start] : unreadable) {
    args.input = path;
    auto refused = run_send(args, rig.out, rig.err, rig.keys);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().rfind(start, 0), 0u) << refused.error();
  }
  args.input = rig.write_song({{0.0, 0, EventKind::NoteOn(60, 1)}});
  args.port = "loopbe";
  auto no_port = run_send(args, rig.out, rig.err, rig.keys);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(),
            "no MIDI output port matching 'loopbe' (there are: Midi Through:Midi Through Port-0 14:0, Synth 20:0)");
  // None of the failures above got as far as raw key mode, so there is no terminal state to
  // restore after them.
  EXPECT_FALSE(rig.keys.entered);
}

}  // namespace
}  // namespace melvark
