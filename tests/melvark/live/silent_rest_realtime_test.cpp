// The silent output and the render-ahead thread sleep while nothing sounds and wake to what is
// sent: the clock runs on by wall time meanwhile, and a note sent after the sleep sounds at its
// stamp. Runs for seconds: labelled slow.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "melvark/live/player.h"
#include "melvark/live/probe.h"
#include "melvark/live/threads.h"

namespace melvark {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often the thread named `name` has gone to sleep and been woken so far (its voluntary
// context switches), where /proc tells.
std::optional<uint64_t> wake_ups(const std::string& name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (!std::getline(comm, seen) || seen != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      uint64_t count = 0;
      if (fields >> key >> count && key == "voluntary_ctxt_switches:") return count;
    }
  }
  return std::nullopt;
}

// Waits (at most 5 s) until the output has not pulled for 100 ms.
bool wait_for_sleep(const Stats& stats) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(5);
  while (steady_clock::now() < give_up) {
    const uint64_t pulls = stats.callbacks.load();
    std::this_thread::sleep_for(milliseconds(100));
    if (stats.callbacks.load() == pulls) return true;
  }
  return false;
}

// Clock frames less wall-time frames since the clock's start: constant while the clock keeps
// real time, within a pull or two.
double clock_less_wall(const Clock& clock) {
  const auto now = steady_clock::now();
  return static_cast<double>(clock.live(now)) - static_cast<double>(clock.ns_since_start(now)) * 1e-9 * clock.rate;
}

std::unique_ptr<Engine> quiet_probe(std::shared_ptr<testing::ProbeLog> log) {
  auto probe = std::make_unique<testing::Probe>(std::move(log), 0.0f);
  probe->idle_ = true;
  return probe;
}

TEST(SilentRest, TheOutputSleepsWhileNothingSoundsAndNotesSentAfterwardsSoundAtTheirStamps) {
  const std::size_t threads_before = testing::thread_count();
  auto log = std::make_shared<testing::ProbeLog>();
  // The window program's own delay: 20 ms, small pieces.
  auto started = Player::start(quiet_probe(log), 0.02, OutputMode::Silent, 0);
  ASSERT_TRUE(started.ok()) << started.error();
  Player& p = **started;
  ASSERT_TRUE(wait_for_sleep(*p.stats)) << "the silent output kept pulling with nothing to play";

  constexpr uint64_t kNoteFrames = 480;
  for (uint8_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    ASSERT_TRUE(wait_for_sleep(*p.stats));
    const double offset = clock_less_wall(*p.clock);
    // Over a sleep of 300 ms (and a little more each round, so that notes come at different
    // moments of the silent output's tick) neither thread wakes.
    const uint64_t pulls = p.stats->callbacks.load();
    const auto render_wakes = wake_ups("melvark-render");
    const auto output_wakes = wake_ups("melvark-silent");
    std::this_thread::sleep_for(milliseconds(300 + 7 * round));
    EXPECT_EQ(p.stats->callbacks.load(), pulls);
    if (render_wakes && output_wakes) {
      EXPECT_LE(*wake_ups("melvark-render") - *render_wakes, 1u);
      EXPECT_LE(*wake_ups("melvark-silent") - *output_wakes, 1u);
    }
    // Meanwhile the clock keeps wall time, so events are stamped as when it plays.
    EXPECT_NEAR(clock_less_wall(*p.clock), offset, 1.0);

    const uint8_t key = static_cast<uint8_t>(60 + round);
    const uint64_t stamp = p.stamp();
    ASSERT_TRUE(p.events->send({stamp, 0, EventKind::NoteOn(key, 100)}));
    ASSERT_TRUE(p.events->send({stamp + kNoteFrames, 0, EventKind::NoteOff(key)}));
    const auto give_up = steady_clock::now() + std::chrono::seconds(2);
    while (p.clock->frames.load() < stamp + kNoteFrames && steady_clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_GE(p.clock->frames.load(), stamp + kNoteFrames) << "the output did not wake";
    // Awake, the output's frames kept wall time across the sleep (a tick and the wake-up's delay
    // at most).
    EXPECT_NEAR(static_cast<double>(p.clock->frames.load()) -
                    static_cast<double>(p.clock->ns_since_start(steady_clock::now())) * 1e-9 * p.clock->rate,
                offset, 2400.0);
    // The note was rendered at its stamp, exactly.
    EXPECT_FALSE(p.keys->at(stamp - 1).down[key]);
    EXPECT_TRUE(p.keys->at(stamp).down[key]);
    EXPECT_FALSE(p.keys->at(stamp + kNoteFrames).down[key]);
  }
  const uint64_t underruns = p.stats->underruns.load();
  const uint64_t late = p.stats->late.load();
  started = fail("stopped");  // stops a sleeping output
  EXPECT_TRUE(testing::threads_back_to(threads_before));
  if (underruns > 0) GTEST_SKIP() << underruns << " underruns: this machine was too busy to tell";
  EXPECT_EQ(late, 0u);
}

// A take captures the silence it is given in real time, so the output stays awake while one is
// armed or runs, and sleeps again once it is stopped.
TEST(SilentRest, TheOutputStaysAwakeWhileATakeIsArmed) {
  auto started = Player::start(quiet_probe(std::make_shared<testing::ProbeLog>()), 0.02,
                               OutputMode::Silent, 0);
  ASSERT_TRUE(started.ok()) << started.error();
  Player& p = **started;
  ASSERT_TRUE(wait_for_sleep(*p.stats));
  ASSERT_TRUE(p.cmds->send(Cmd::record(std::nullopt, true)));
  const auto give_up = steady_clock::now() + std::chrono::seconds(2);
  while (p.stats->record.load() == 0 && steady_clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(p.stats->record.load(), 1u);
  const uint64_t pulls = p.stats->callbacks.load();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_GE(p.stats->callbacks.load(), pulls + 10) << "a 10 ms tick: about 30 pulls";

  ASSERT_TRUE(p.cmds->send(Cmd::record(std::nullopt, false)));
  EXPECT_TRUE(wait_for_sleep(*p.stats));
  EXPECT_EQ(p.stats->record.load(), 0u);
}

}  // namespace
}  // namespace melvark
