/*
 * Hands blocks of chosen sizes to a HostRender whose engine is a probe with a steady 0.1 output.
 * Each test builds its own rig, feeds it through the shared channels, stats and velocity table or
 * through event(), and reads the results from the output buffers, the shared counters and the
 * probe's log. The clock advances by the frames rendered, so expected frame numbers follow from
 * the blocks before them.
 */
#include "melvark/live/host_render.h"

#include <gtest/gtest.h>

#include "melvark/live/probe.h"

namespace melvark {
namespace {

using testing::Probe;
using testing::ProbeLog;

struct HostRig {
  explicit HostRig(uint64_t latency = 0, double rate = 48000.0, std::size_t engine_latency = 0) {
    stats->volume = -6.0f;  // output gain 1
    auto probe = std::make_unique<Probe>(log, 0.1f);
    probe->latency_ = engine_latency;
    auto renderer = std::make_unique<Renderer>(std::move(probe), events, cmds, rate, stats, keys,
                                               Recorder(rate), true);
    host = std::make_unique<HostRender>(std::move(renderer), clock, velocities, latency);
  }
  void render(std::size_t n) {
    // The steady 0.1 signal never equals -1, so a sample the renderer skips stays visible.
    left.assign(n, -1.0f);
    right.assign(n, -1.0f);
    host->render(left, right);
  }

  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(64);
  std::shared_ptr<CommandChannel> cmds = std::make_shared<CommandChannel>(16);
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::shared_ptr<Keys> keys = std::make_shared<Keys>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>(48000.0, true);
  std::shared_ptr<Velocities> velocities = std::make_shared<Velocities>();
  std::shared_ptr<ProbeLog> log = std::make_shared<ProbeLog>();
  std::unique_ptr<HostRender> host;
  std::vector<float> left, right;
};

TEST(HostRender, LongBlockIsCutIntoChunksAndMovesTheClock) {
  HostRig rig;
  rig.render(3000);
  EXPECT_EQ(rig.log->pieces, (std::vector<std::size_t>{1024, 1024, 952}));
  EXPECT_EQ(rig.clock->frames.load(), 3000u);
  EXPECT_EQ(rig.clock->live(), 3000u);  // host time moves only when the host renders
  EXPECT_EQ(rig.stats->callbacks.load(), 1u);
  EXPECT_EQ(rig.stats->rendered.load(), 3000u);
  EXPECT_FLOAT_EQ(rig.left[2999], 0.1f);  // every sample written
  EXPECT_FLOAT_EQ(rig.right[2999], 0.1f);
}

// With no frames there is no piece for the engine, yet the queued panic must still reach it
// instead of waiting for a longer block.
TEST(HostRender, EmptyBlockStillTakesCommandsAndCounts) {
  HostRig rig;
  ASSERT_TRUE(rig.cmds->send(Cmd::panic()));
  rig.render(0);
  EXPECT_TRUE(rig.log->pieces.empty());
  EXPECT_EQ(rig.log->forgot, 1);
  EXPECT_EQ(rig.stats->callbacks.load(), 1u);
  EXPECT_EQ(rig.clock->frames.load(), 0u);
}

TEST(HostRender, EventsSoundTheLatencyAfterTheirPlaceAndVelocitiesAreShaped) {
  HostRig rig(100);
  EXPECT_EQ(rig.host->latency(), 100u + 240u);  // plus the limiter's look-ahead
  // An engine that sounds late adds its own latency to what the host is told.
  EXPECT_EQ(HostRig(100, 48000.0, 271).host->latency(), 100u + 240u + 271u);
  // Velocity 90 becomes 50. The packed last value holds the result in its low byte, the played
  // velocity in the next and a running count from bit 16.
  rig.velocities->table[90] = 50;
  rig.render(512);
  rig.host->event(10, 0, pack(EventKind::NoteOn(60, 90)));
  rig.host->event(20, 0, pack(EventKind::NoteOn(61, 0)));
  EXPECT_EQ(rig.velocities->last.load(), 50u | (90u << 8) | (1u << 16));  // velocity 0: untouched
  rig.render(1024);  // frames 512..1535
  ASSERT_EQ(rig.log->events.size(), 2u);
  EXPECT_EQ(unpack(rig.log->events[0].packed), EventKind::NoteOn(60, 50));
  EXPECT_EQ(rig.log->events[0].offset, 10u + 100u);  // frame 512 + 10 + 100
  EXPECT_EQ(unpack(rig.log->events[1].packed), EventKind::NoteOn(61, 0));
}

TEST(HostRender, MuteRampsOverFiveMillisecondsAcrossBlocks) {
  HostRig rig;
  rig.render(1024);  // past the limiter's delay
  rig.stats->mute = true;
  // Five milliseconds at 48000 Hz are 240 frames. This block ends at ramp frame 100, and the next
  // must continue from there: its index 139 is frame 100 + 140 = 240.
  rig.render(100);
  EXPECT_NEAR(rig.left[99], 0.1f * (1.0f - 100.0f / 240.0f), 1e-5f);
  rig.render(200);
  EXPECT_NEAR(rig.left[139], 0.0f, 1e-6f);  // frame 240 of the ramp
  EXPECT_NEAR(rig.left[138], 0.1f / 240.0f, 1e-6f);
  rig.stats->mute = false;
  // Unmuting climbs from silence over the same 240 frames, so index 119, the 120th frame, is at
  // half level.
  rig.render(240);
  EXPECT_NEAR(rig.left[119], 0.05f, 1e-5f);
  EXPECT_NEAR(rig.left[239], 0.1f, 1e-6f);
}

}  // namespace
}  // namespace melvark
