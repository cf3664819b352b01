/*
 * Checks how recorded key events become a take and how a take is played back. make_take is tested
 * as a plain function from frame-stamped events to seconds. Playback runs on its own thread
 * against a clock the tests move by hand, so a test first waits for the opening events, then
 * advances the clock, and then waits for the output or the done flag. Destroying the handle that
 * play returns stops and joins the thread, after which its results can be read without a lock.
 */
#include "melvark/live/key_take.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace melvark {
namespace {

using namespace std::chrono_literals;

// The start is frame 1000, the first note-on with a velocity above 0. Sustain was still down at
// 90, so it is carried to time 0; Soft had returned to 0 and is left out.
TEST(MakeTake, StartsAtTheFirstNoteWithPedalsAndEndsWithReleases) {
  const double rate = 1000.0;
  const KeyTake::Kept kept = {
      {100, EventKind::Sustain(90)},   {150, EventKind::Soft(20)},     {180, EventKind::Soft(0)},
      {200, EventKind::NoteOn(60, 0)},  // a note off in disguise: not the start
      {1000, EventKind::NoteOn(64, 70)}, {1100, EventKind::NoteOn(60, 80)}, {1300, EventKind::NoteOff(64)},
      {1400, EventKind::Sostenuto(70)},  {1600, EventKind::NoteOn(67, 50)},
  };
  // The stop at frame 1500 gives (1500 - 1000) / 1000 = 0.5 s. The note at 1600 is pulled back to
  // 0.5, and what is still down is released there: keys from the lowest up, then pedals.
  const std::optional<Take> take = make_take(kept, 1500, rate);  // stopped before the last event
  ASSERT_TRUE(take);
  EXPECT_DOUBLE_EQ(take->length_s, 0.5);
  const std::vector<std::pair<double, EventKind>> expected = {
      {0.0, EventKind::Sustain(90)},    {0.0, EventKind::NoteOn(64, 70)},   {0.1, EventKind::NoteOn(60, 80)},
      {0.3, EventKind::NoteOff(64)},    {0.4, EventKind::Sostenuto(70)},    {0.5, EventKind::NoteOn(67, 50)},
      {0.5, EventKind::NoteOff(60)},    {0.5, EventKind::NoteOff(67)},      {0.5, EventKind::Sustain(0)},
      {0.5, EventKind::Sostenuto(0)},
  };
  ASSERT_EQ(take->events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(take->events[i].first, expected[i].first, 1e-12) << i;
    EXPECT_EQ(take->events[i].second, expected[i].second) << i;
  }

  // A pedal and a velocity 0 note-on contain no start, so there is no take at all.
  EXPECT_FALSE(make_take({{5, EventKind::Sustain(100)}, {6, EventKind::NoteOn(60, 0)}}, 100, rate));
  // The stop lies before the only note, which would make the length negative; the take gets 0.05 s
  // instead.
  const auto short_take = make_take({{500, EventKind::NoteOn(60, 10)}}, 400, rate);
  ASSERT_TRUE(short_take);
  EXPECT_DOUBLE_EQ(short_take->length_s, 0.05);
}

// Playback against a host clock that moves only when the test sets it, at 1000 Hz, delay 100.
struct TakeRig {
  TakeRig() {
    clock->frames = 1000;
    auto t = std::make_shared<Take>();
    t->events = {{0.0, EventKind::Sustain(100)},
                 {0.0, EventKind::NoteOn(60, 90)},
                 {0.25, EventKind::NoteOn(64, 80)},
                 {0.5, EventKind::NoteOff(60)},
                 {0.7, EventKind::Control(1, 30)}};
    t->length_s = 1.0;
    take = t;
  }
  // The pointers are shared with the playing thread, so a test can change the channel or loop flag
  // and watch done during playback.
  TakePlay inputs() { return {events, thru, clock, take, channel, loop, done, 100}; }
  // Events pile up in got across calls, so n counts from the start of the test. After five seconds
  // the function returns what it has, and the caller's size check fails instead of the test
  // hanging.
  std::vector<LiveEvent> wait_for(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      LiveEvent e;
      while (events->receive(e)) got.push_back(e);
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }

  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(256);
  std::shared_ptr<ThruPort> thru = std::make_shared<ThruPort>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>(1000.0, true);
  std::shared_ptr<const Take> take;
  std::shared_ptr<std::atomic<uint8_t>> channel = std::make_shared<std::atomic<uint8_t>>(3);
  std::shared_ptr<std::atomic<bool>> loop = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::vector<LiveEvent> got;
};

TEST(PlayTake, LoopsOnExactFramesAndStopReleasesWhatSounds) {
  TakeRig rig;
  auto playing = play(rig.inputs());
  rig.wait_for(2);  // the events at 0 were due at once: the thread has taken its start
  // Let the first pass and the second pass's first three events fall due (live + delay = 2350).
  rig.clock->frames = 2250;
  const auto got = rig.wait_for(8);
  const std::vector<std::pair<uint64_t, EventKind>> expected = {
      {1100, EventKind::Sustain(100)}, {1100, EventKind::NoteOn(60, 90)}, {1350, EventKind::NoteOn(64, 80)},
      {1600, EventKind::NoteOff(60)},  {1800, EventKind::Control(1, 30)}, {2100, EventKind::Sustain(100)},
      {2100, EventKind::NoteOn(60, 90)}, {2350, EventKind::NoteOn(64, 80)},
  };
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].time, expected[i].first) << i;
    EXPECT_EQ(got[i].kind, expected[i].second) << i;
    EXPECT_EQ(got[i].channel, 3) << i;
  }
  // The releases must go out on the channel set at the time of stopping, not on the one the notes
  // used.
  rig.channel->store(5);
  playing.reset();  // stops and joins
  EXPECT_TRUE(rig.done->load());
  const auto all = rig.wait_for(11);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[8].kind, EventKind::NoteOff(60));  // lowest first
  EXPECT_EQ(all[9].kind, EventKind::NoteOff(64));
  EXPECT_EQ(all[10].kind, EventKind::Sustain(0));
  // The releases are stamped with the stopping moment plus the delay, 2250 + 100.
  for (std::size_t i = 8; i < 11; ++i) {
    EXPECT_EQ(all[i].time, 2350u);
    EXPECT_EQ(all[i].channel, 5);
  }
}

TEST(PlayTake, OnePassEndsByItselfAfterTheLength) {
  TakeRig rig;
  rig.loop->store(false);
  auto playing = play(rig.inputs());
  rig.wait_for(2);
  // This jumps well past the end of the pass at 2100; the closing releases take the current time,
  // 5000 + 100, not the end of the take.
  rig.clock->frames = 5000;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!rig.done->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(rig.done->load());
  const auto got = rig.wait_for(7);
  ASSERT_EQ(got.size(), 7u);  // five events, then the held key and the sustain released
  EXPECT_EQ(got[5].kind, EventKind::NoteOff(64));
  EXPECT_EQ(got[6].kind, EventKind::Sustain(0));
  EXPECT_EQ(got[6].time, 5100u);
}

// The list is shared because the port itself is handed over to the ThruPort, while the test still
// has to read what was sent.
class SentPort final : public Port {
 public:
  explicit SentPort(std::shared_ptr<std::vector<Message>> sent) : sent_(std::move(sent)) {}
  bool send_raw(std::span<const uint8_t> bytes) override {
    Message m{};
    // Messages shorter than three bytes keep zeros in the unused places, and longer ones are cut.
    std::copy_n(bytes.begin(), std::min<std::size_t>(3, bytes.size()), m.begin());
    sent_->push_back(m);
    return true;
  }

 private:
  std::shared_ptr<std::vector<Message>> sent_;
};

TEST(PlayTake, ThruPortTakesNotesAndPedalsButNotControllers) {
  TakeRig rig;
  auto sent = std::make_shared<std::vector<Message>>();
  rig.thru->port = std::make_unique<SentPort>(sent);  // its on flag is not consulted
  rig.loop->store(false);
  auto playing = play(rig.inputs());
  const auto sent_count = [&] {
    // The playing thread appends to the same vector, so its size is read under the port's mutex.
    std::lock_guard lock(rig.thru->mutex);
    return sent->size();
  };
  for (int i = 0; i < 5000 && sent_count() < 2; ++i) std::this_thread::sleep_for(1ms);
  rig.clock->frames = 5000;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!rig.done->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  playing.reset();
  LiveEvent none;
  EXPECT_FALSE(rig.events->receive(none));  // nothing reached the player
  // Low nibble 3 is the rig's channel. Control(1, 30) is absent, and the last two messages release
  // key 64 and the sustain pedal.
  const std::vector<Message> expected = {{0xB3, 64, 100}, {0x93, 60, 90}, {0x93, 64, 80}, {0x83, 60, 0},
                                         {0x83, 64, 0},   {0xB3, 64, 0}};
  EXPECT_EQ(*sent, expected);
}

}  // namespace
}  // namespace melvark
