#include "melvark/live/output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace melvark {
namespace {

// A pull at 1000 Hz over a ring holding `frames` frames of 0.5, driven by hand.
struct PullRig {
  explicit PullRig(std::size_t frames, bool counting = true) {
    stats->counting = counting;
    std::vector<float> sound(2 * frames, 0.5f);
    ring->write(sound);
  }
  std::vector<float> pull(std::size_t frames) {
    std::vector<float> buffer(2 * frames, -1.0f);
    (*puller)(buffer, 2);
    return buffer;
  }

  std::shared_ptr<SampleRing> ring = std::make_shared<SampleRing>(4096);
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>(1000.0, false);
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  std::shared_ptr<Pull> puller = std::make_shared<Pull>(ring, stats, clock, wake);
};

// Silence a listener heard counts where it happened, whoever played it: the ring running short
// at a pull, or the device (a sound server) running dry on its own. Each moves the clock on by
// its length and tells the renderer to skip as much, so what was due meanwhile comes late and
// what follows keeps its time.
TEST(Pull, SilenceHeardIsCountedWithItsLengthAndMovesTheClock) {
  struct Case {
    const char* name;
    std::size_t in_ring;       // frames rendered before the pull
    bool counting;             // the renderer has started
    uint64_t gap_frames;       // told by the device before the pull
    uint64_t gap_count;
    uint64_t underruns;
    uint64_t silent;
    uint64_t clock;            // after a pull of 100 frames
    std::size_t dropouts;      // places noted: one for the device's gaps, one for the ring's
  };
  const Case cases[] = {
      {"enough in the ring", 300, true, 0, 0, 0, 0, 100, 0},
      {"ring short", 60, true, 0, 0, 1, 40, 100, 1},
      {"device gap", 300, true, 250, 1, 1, 250, 350, 1},
      {"two device gaps told at once", 300, true, 250, 2, 2, 250, 350, 1},
      {"device gap and ring short", 60, true, 30, 1, 2, 70, 130, 2},
      // Before the renderer runs, nothing counts and the clock waits for rendered frames.
      {"not yet counting", 60, false, 250, 1, 0, 0, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullRig rig(c.in_ring, c.counting);
    if (c.gap_count > 0) rig.puller->device_gap(c.gap_frames, c.gap_count);
    const std::vector<float> out = rig.pull(100);
    EXPECT_EQ(rig.stats->underruns.load(), c.underruns);
    EXPECT_EQ(rig.stats->silent_frames.load(), c.silent);
    EXPECT_EQ(rig.clock->frames.load(), c.clock);
    EXPECT_EQ(rig.clock->skipped.load(), c.counting ? c.silent : 0u);
    EXPECT_EQ(rig.stats->dropouts.size(), c.dropouts);
    // The buffer holds what the ring had, then silence; a device gap does not eat sound.
    const std::size_t sounded = std::min<std::size_t>(c.in_ring, 100);
    EXPECT_EQ(out[2 * sounded - 1], 0.5f);
    if (sounded < 100) {
      EXPECT_EQ(out[2 * sounded], 0.0f);
    }
    // Told once: the next pull counts nothing new; one that finds the ring still empty goes on
    // with the same underrun.
    rig.pull(10);
    EXPECT_EQ(rig.stats->underruns.load(), c.underruns);
  }
}

// A gap is a dropout only where sound was due. On an idle player (the renderer at rest, the
// ring holding silence) a sound server that runs dry, or a ring that runs short, is heard by
// nobody: it is kept as a quiet gap, and the clock still moves on by it. Sound in the ring on
// either side of the gap, or a renderer not at rest, makes it a dropout.
TEST(Pull, GapsWhereNoSoundWasDueAreQuietGapsNotDropouts) {
  struct Case {
    const char* name;
    float before;     // the level of the pull before the gap (0: silence)
    float after;      // the level in the ring at the pull that finds the gap
    bool resting;     // the renderer at rest
    bool device_gap;  // the device's own gap, else the ring short
    uint64_t underruns;
    uint64_t quiet;
  };
  const Case cases[] = {
      {"idle: the device ran dry", 0, 0, true, true, 0, 1},
      {"idle: the ring ran short", 0, 0, true, false, 0, 1},
      {"a note sounding: the device ran dry", 0, 0, false, true, 1, 0},
      {"a note sounding: the ring ran short", 0, 0, false, false, 1, 0},
      {"a tail ringing out before the gap", 0.01f, 0, true, true, 1, 0},
      {"sound after the gap", 0, 0.01f, true, true, 1, 0},
      {"a tail under the silence cut", 1e-6f, 0, true, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullRig rig(0);
    rig.wake->resting = c.resting;
    rig.ring->write(std::vector<float>(2 * 100, c.before));
    rig.pull(100);
    rig.ring->write(std::vector<float>(2 * (c.device_gap ? 100 : 40), c.after));
    if (c.device_gap) rig.puller->device_gap(250, 1);
    rig.pull(100);
    const uint64_t gap = c.device_gap ? 250 : 60;
    EXPECT_EQ(rig.stats->underruns.load(), c.underruns);
    EXPECT_EQ(rig.stats->dropouts.size(), c.underruns);
    EXPECT_EQ(rig.stats->silent_frames.load(), c.underruns ? gap : 0);
    EXPECT_EQ(rig.stats->quiet_gaps.load(), c.quiet);
    EXPECT_EQ(rig.stats->quiet_gap_frames.load(), c.quiet ? gap : 0);
    EXPECT_EQ(rig.clock->skipped.load(), gap) << "the clock keeps the device's time either way";
    // A quiet hole that goes on over the next pull stays one quiet gap.
    if (!c.device_gap) {
      rig.pull(100);
      EXPECT_EQ(rig.stats->quiet_gaps.load(), c.quiet);
      EXPECT_EQ(rig.stats->underruns.load(), c.underruns);
    }
  }
}

// While the render-ahead thread sleeps with nothing to play, the device gets silence and the
// ring is left as it is (what it holds plays after the renderer wakes, while it catches up): no
// dropout, no quiet gap; the clock moves on and the frames are counted for the renderer's
// timeline, the device's own gaps with them. Woken (the word taken), the pull plays the ring
// again and a short ring is a hole as ever.
TEST(Pull, SilenceWhileTheRendererSleepsLeavesTheRingAndIsNoGap) {
  PullRig rig(40);
  rig.wake->resting = true;
  rig.wake->asleep = WakeSignal::kAsleep;
  const std::vector<float> out = rig.pull(100);
  EXPECT_EQ(out[0], 0.0f);
  rig.puller->device_gap(30, 1);
  rig.pull(100);
  EXPECT_EQ(rig.ring->available(), 2u * 40) << "the ring was played while the renderer slept";
  EXPECT_EQ(rig.stats->underruns.load(), 0u);
  EXPECT_EQ(rig.stats->silent_frames.load(), 0u);
  EXPECT_EQ(rig.stats->quiet_gaps.load(), 1u);
  EXPECT_EQ(rig.clock->frames.load(), 230u);
  EXPECT_EQ(rig.clock->skipped.load(), 0u);
  EXPECT_EQ(rig.wake->asleep.exchange(0), WakeSignal::kAsleep + 230) << "the timeline's count";

  // Awake with a note sounding: the ring's frames play, and what it lacks is a dropout.
  rig.wake->resting = false;
  const std::vector<float> after = rig.pull(100);
  EXPECT_EQ(after[2 * 39], 0.5f);
  EXPECT_EQ(after[2 * 40], 0.0f);
  EXPECT_EQ(rig.stats->underruns.load(), 1u);
  EXPECT_EQ(rig.clock->frames.load(), 330u);
}

// One hole, one underrun: pulls that find the ring empty one after another lengthen the hole;
// sound between two short pulls makes the second a hole of its own.
TEST(Pull, AHoleOverManyPullsIsOneUnderrun) {
  struct Step {
    std::size_t render;  // frames put into the ring before the pull
    std::size_t pull;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t underruns;
    uint64_t silent;
  };
  const Case cases[] = {
      {"short, then empty twice", {{50, 100}, {0, 100}, {0, 100}}, 1, 250},
      {"empty from the start", {{0, 100}, {0, 100}}, 1, 200},
      {"short, sound, short", {{50, 100}, {150, 100}, {0, 100}}, 2, 100},
      {"short, sound at the next pull's start, short", {{50, 100}, {20, 100}}, 2, 130},
      {"whole, whole", {{100, 100}, {100, 100}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullRig rig(0);
    for (const Step& step : c.steps) {
      rig.ring->write(std::vector<float>(2 * step.render, 0.5f));
      rig.pull(step.pull);
    }
    EXPECT_EQ(rig.stats->underruns.load(), c.underruns);
    EXPECT_EQ(rig.stats->silent_frames.load(), c.silent);
    EXPECT_EQ(rig.stats->dropouts.size(), c.underruns);
  }
}

// The silent output sleeps only when the renderer has found everything at rest since the last
// thing sent; otherwise, or once stopped, `rest` answers at once without touching the clock.
TEST(Pull, RestRefusesUnlessTheRendererIsQuietSinceTheLastSend) {
  struct Case {
    const char* name;
    int quiet_at;  // the bell's count the renderer was quiet at, -1 for not quiet
    int rings;     // rings since
    bool stop;
  };
  const Case cases[] = {
      {"renderer not at rest", -1, 0, false},
      {"something sent since the renderer looked", 0, 1, false},
      {"stopped", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullRig rig(300);
    rig.pull(100);
    if (c.quiet_at >= 0) rig.wake->quiet = rig.wake->bell->rings() + 1 + uint64_t(c.quiet_at);
    for (int i = 0; i < c.rings; ++i) rig.wake->bell->ring();
    const std::atomic<bool> stop{c.stop};
    EXPECT_FALSE(rig.puller->rest(stop));
    EXPECT_FALSE(rig.wake->parked.load());
    EXPECT_EQ(rig.clock->frames.load(), 100u);
    EXPECT_EQ(rig.clock->skipped.load(), 0u);
  }
}

// Asleep, the clock runs on wall time through `live`; woken by what is sent, the output moves
// the clock on by the time slept as played silence that is no underrun, so the renderer skips as
// much and the ring's frames keep their places.
TEST(Pull, RestSleepsUntilSomethingIsSentThenMovesTheClockOnByTheTimeSlept) {
  PullRig rig(300);
  const auto pulled_from = std::chrono::steady_clock::now();
  rig.pull(100);
  rig.wake->quiet = rig.wake->bell->rings() + 1;
  const std::atomic<bool> stop{false};
  std::atomic<bool> slept{false};
  std::thread output([&] { slept = rig.puller->rest(stop); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!rig.wake->parked.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(rig.wake->parked.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(slept.load()) << "woke with nothing sent";
  const uint64_t live_before_waking = rig.clock->live();
  EXPECT_GE(live_before_waking, 300u);  // 100 played, then 200 ms at 1000 Hz

  rig.wake->bell->ring();  // as an event sent to the player rings it
  output.join();
  const auto woken_by = std::chrono::steady_clock::now();
  EXPECT_TRUE(slept.load());
  EXPECT_FALSE(rig.wake->parked.load());
  const uint64_t frames = rig.clock->frames.load();
  const auto most =
      100 + static_cast<uint64_t>(std::chrono::duration<double>(woken_by - pulled_from).count() * 1000);
  EXPECT_GE(frames, live_before_waking);
  EXPECT_LE(frames, most);
  EXPECT_EQ(rig.clock->skipped.load(), frames - 100);
  EXPECT_EQ(rig.clock->last_frames.load(), frames);
  EXPECT_EQ(rig.stats->underruns.load(), 0u);
  EXPECT_EQ(rig.stats->silent_frames.load(), 0u);
  EXPECT_EQ(rig.ring->available(), 2 * 200u);  // nothing taken from the ring while asleep
}

// Stopping ends the sleep: the output's thread can be joined.
TEST(Pull, EndRestWakesASleepingOutput) {
  PullRig rig(300);
  rig.wake->quiet = rig.wake->bell->rings() + 1;
  std::atomic<bool> stop{false};
  std::thread output([&] { rig.puller->rest(stop); });
  while (!rig.wake->parked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  rig.puller->end_rest();
  output.join();
  EXPECT_FALSE(rig.wake->parked.load());
  EXPECT_FALSE(rig.puller->rest(stop));
}

}  // namespace
}  // namespace melvark
