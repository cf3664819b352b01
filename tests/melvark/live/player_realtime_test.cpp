// Runs the silent player in real time for seconds: labelled slow.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "melvark/live/player.h"
#include "melvark/live/probe.h"

namespace melvark {
namespace {

TEST(PlayerRealTime, SilentOutputKeepsRealTimeWithoutUnderruns) {
  auto log = std::make_shared<testing::ProbeLog>();
  // A quarter-second lead rides out the scheduling delays of a busy machine (without the right to
  // real-time priority); the 20 ms lead runs in the player's other tests.
  auto player = Player::start(std::make_unique<testing::Probe>(log, 0.1f), 0.25, OutputMode::Silent, 0);
  ASSERT_TRUE(player.ok());
  Player& p = **player;
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t f0 = p.clock->frames.load();
  std::this_thread::sleep_until(t0 + std::chrono::seconds(5));
  const uint64_t f1 = p.clock->frames.load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NEAR(static_cast<double>(f1 - f0), 240000.0, 1200.0) << "over " << seconds << " s";
  EXPECT_EQ(p.stats->underruns.load(), 0u);
  EXPECT_TRUE(p.stats->counting.load());
  EXPECT_GE(p.stats->rendered.load(), f1);  // the renderer stays ahead of the output
  EXPECT_FLOAT_EQ(p.stats->peak_left.exchange(0), 0.1f * 1.9952623f);
}

}  // namespace
}  // namespace melvark
