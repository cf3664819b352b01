#include "melvark/live/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace melvark {
namespace {

using namespace std::chrono_literals;

// A host clock at 1000 Hz that moves only when the test sets it; delay 50 frames.
struct Rig {
  Rig() {
    song.events = {{0.5, 0, EventKind::Sustain(127)},  {0.6, 0, EventKind::NoteOn(60, 40)},
                   {0.7, 2, EventKind::Soft(30)},      {0.8, 2, EventKind::Sustain(20)},
                   {0.9, 2, EventKind::Sustain(90)},   {1.5, 0, EventKind::NoteOn(62, 50)},
                   {2.0, 0, EventKind::NoteOff(62)}};
  }
  PlayerLinks links() { return {events, cmds, clock, velocities, 50}; }
  // Events received until `n` have come or a second has passed.
  std::vector<LiveEvent> take(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      LiveEvent e;
      while (events->receive(e)) got.push_back(e);
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }
  template <class F>
  static bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  Performance song;
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(1024);
  std::shared_ptr<CommandChannel> cmds = std::make_shared<CommandChannel>(16);
  std::shared_ptr<Clock> clock = std::make_shared<Clock>(1000.0, true);
  std::shared_ptr<Velocities> velocities = std::make_shared<Velocities>();
  std::vector<LiveEvent> got;
};

TEST(Transport, SendsEachEventStampedWithItsDueFrame) {
  Rig rig;
  rig.clock->frames = 100;
  Transport t = Transport::start(rig.links(), rig.song);  // origin 150
  EXPECT_DOUBLE_EQ(t.length(), 2.0);
  rig.clock->frames = 100 + 600;  // live + delay = 750: the events at 0.5 and 0.6 are due
  const auto got = rig.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].time, 650u);
  EXPECT_EQ(got[0].kind, EventKind::Sustain(127));
  EXPECT_EQ(got[1].time, 750u);
  EXPECT_NEAR(t.position(), 0.55, 1e-9);
  rig.clock->frames = 5000;
  EXPECT_TRUE(Rig::eventually([&] { return t.done(); }));
  EXPECT_EQ(rig.take(7).size(), 7u);
  EXPECT_DOUBLE_EQ(t.position(), 2.0);  // limited to the length
}

TEST(Transport, SeekIsClampedAndShownAtOnce) {
  Rig rig;
  Transport t = Transport::start(rig.links(), rig.song);
  t.set_plays(false);
  const std::pair<double, double> cases[] = {{5.0, 2.0}, {-1.0, 0.0}, {1.2345, 1.234}};
  for (const auto& [asked, shown] : cases) {
    t.seek(asked);
    EXPECT_DOUBLE_EQ(t.position(), shown) << asked;  // before the thread has taken it, or after
    ASSERT_TRUE(Rig::eventually([&] { return t.position() == shown; }));
  }
}

TEST(Transport, JumpSilencesThenRestoresEveryChannelsPedals) {
  Rig rig;
  Transport t = Transport::start(rig.links(), rig.song);  // origin 50; nothing due yet
  t.seek(1.0);
  // After the jump: a panic, then the pedals as they stood before 1.0 s, at the jump's frame.
  const auto got = rig.take(3);
  Cmd cmd;
  ASSERT_TRUE(rig.cmds->receive(cmd));
  EXPECT_EQ(cmd.kind, Cmd::Kind::Panic);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, EventKind::Sustain(127));
  EXPECT_EQ(got[0].channel, 0);
  EXPECT_EQ(got[1].kind, EventKind::Sustain(90));  // channel 2: its last sustain, then its soft
  EXPECT_EQ(got[1].channel, 2);
  EXPECT_EQ(got[2].kind, EventKind::Soft(30));
  for (const auto& e : got) EXPECT_EQ(e.time, 50u);
  // The position never shows less than the target while the new origin lies ahead.
  EXPECT_DOUBLE_EQ(t.position(), 1.0);
  // Play on from the first event at or after the point: 62 at 1.5 s sounds 0.5 s after the jump.
  rig.clock->frames = 500;
  const auto more = rig.take(4);
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[3].kind, EventKind::NoteOn(62, 50));
  EXPECT_EQ(more[3].time, 550u);
}

TEST(Transport, StopFreezesTheFirstPositionAndPlaysClearedKeepsTime) {
  Rig rig;
  {
    Transport quiet = Transport::start(rig.links(), rig.song);
    quiet.set_plays(false);
    rig.clock->frames = 5000;
    EXPECT_TRUE(Rig::eventually([&] { return quiet.done(); }));
    EXPECT_TRUE(rig.take(1).empty());  // the engine heard nothing
  }

  Transport t = Transport::start(rig.links(), rig.song);  // origin 5050
  Transport clone = t;  // shares the play state
  t.set_plays(false);
  rig.clock->frames = 6250;
  EXPECT_DOUBLE_EQ(t.position(), 1.2);
  t.stop();
  rig.clock->frames = 6650;
  t.stop();
  EXPECT_DOUBLE_EQ(clone.position(), 1.2);
}

TEST(Transport, APlayedOutFileStandsAtItsEndUntilAJump) {
  // The live clock can step back a little: a pull later than its pace, or one read against the
  // pull before. A file seen done must still show its end, not a moment short of it.
  Rig rig;
  Transport t = Transport::start(rig.links(), rig.song);  // origin 50, end at 2050
  for (const uint64_t back : {uint64_t{1}, uint64_t{10}, uint64_t{480}}) {
    rig.clock->frames = 2050;
    ASSERT_TRUE(Rig::eventually([&] { return t.done(); }));
    rig.clock->frames = 2050 - back;
    EXPECT_DOUBLE_EQ(t.position(), 2.0) << back << " frames back";
    EXPECT_TRUE(t.done());
  }
  EXPECT_EQ(rig.take(7).size(), 7u);

  // A jump after the end plays again from there, the clock taken as it now stands.
  rig.clock->frames = 3000;
  t.seek(1.0);
  ASSERT_TRUE(Rig::eventually([&] { return !t.done(); }));
  EXPECT_DOUBLE_EQ(t.position(), 1.0);  // the jump's point until its sound is reached (origin 2050)
  rig.clock->frames = 3600;
  EXPECT_NEAR(t.position(), 1.55, 1e-9);
  const auto again = rig.take(7 + 3 + 1);  // the jump's pedals, then 62 on
  ASSERT_EQ(again.size(), 11u);
  EXPECT_EQ(again[10].kind, EventKind::NoteOn(62, 50));
  EXPECT_EQ(again[10].time, 2050u + 1500u);
  EXPECT_FALSE(t.done());
  rig.clock->frames = 2050 + 2000;
  EXPECT_TRUE(Rig::eventually([&] { return t.done(); }));
  EXPECT_EQ(rig.take(12).size(), 12u);
  EXPECT_DOUBLE_EQ(t.position(), 2.0);
}

TEST(Transport, ShapesNoteOnsOnlyWhenAskedAndVelocityZeroNever) {
  Rig rig;
  for (auto& v : rig.velocities->table) v = 11;
  rig.velocities->all = true;
  rig.song.events = {{0.0, 0, EventKind::NoteOn(60, 90)}, {0.0, 0, EventKind::NoteOn(61, 0)}};
  Transport t = Transport::start(rig.links(), rig.song);
  const auto got = rig.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, EventKind::NoteOn(60, 11));
  EXPECT_EQ(got[1].kind, EventKind::NoteOn(61, 0));
  EXPECT_EQ(rig.velocities->last.load() & 0xFFFF, (90u << 8) | 11u);
}

TEST(Transport, EmptySongIsDoneAtItsOriginAndIdleIsStopped) {
  Rig rig;
  rig.clock->frames = 10;
  Transport t = Transport::start(rig.links(), Performance{});
  EXPECT_DOUBLE_EQ(t.length(), 0.0);
  EXPECT_FALSE(t.done());  // origin 60 not reached
  rig.clock->frames = 60;
  EXPECT_TRUE(Rig::eventually([&] { return t.done(); }));

  const Transport idle = Transport::idle(rig.clock, 3.0);
  EXPECT_TRUE(idle.done());
  EXPECT_FALSE(idle.started());
  EXPECT_DOUBLE_EQ(idle.position(), 0.0);
}

TEST(Transport, LastCopyGoneStopsAndJoinsTheThread) {
  Rig rig;
  {
    Transport t = Transport::start(rig.links(), rig.song);
    Transport copy = t;
  }  // joined here: nothing is sent afterwards however far the clock moves
  rig.clock->frames = 100000;
  std::this_thread::sleep_for(20ms);
  LiveEvent e;
  EXPECT_FALSE(rig.events->receive(e));
}

TEST(PlayFile, StreamsOnceOnExactFramesAndEnds) {
  Rig rig;
  rig.clock->frames = 1000;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    Streaming stream = play_file(rig.links(), rig.song, stop, done);
    EXPECT_EQ(stream.end(), 1050u + 2000u);
    rig.clock->frames = 1000 + 600;  // live + delay + 0.1 s sent ahead = 1750: three events due
    const auto got = rig.take(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].time, 1750u);
    EXPECT_EQ(got[2].channel, 2);
    EXPECT_FALSE(done->load());
  }  // dropped: stopped and joined
  EXPECT_TRUE(done->load());
  EXPECT_EQ(rig.take(4).size(), 3u);

  Streaming empty = play_file(rig.links(), Performance{}, stop, done);
  EXPECT_EQ(empty.end(), 1650u);
}

}  // namespace
}  // namespace melvark
