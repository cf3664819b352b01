// The window application without a window: the real silent player and real engine builds, driven
// by ticks as the frame loop drives it.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "melvark/live/app.h"
#include "melvark/live/settings.h"
#include "test_util.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;

TEST(AppHeadless, FirstRunInSilentModeTicksAndWritesItsStartValues) {
  testing::TempDir dir;
  LiveArgs args;
  args.silent = true;
  args.osc_in = 0;
  args.settings = dir.path() / "Quorline" / "Corvane" / "settings.json";
  auto started = App::create(args);
  ASSERT_TRUE(started) << started.error();
  App& app = **started;
  EXPECT_EQ(app.preset_name, "String Section");
  EXPECT_EQ(app.output, OutputMode::Silent);
  EXPECT_EQ(app.player->device, "silent output");
  EXPECT_DOUBLE_EQ(app.delay, 0.02);
  EXPECT_DOUBLE_EQ(app.dynamics, 18);
  EXPECT_EQ(live::setting(*args.settings, "sliders"), "2");
  EXPECT_EQ(live::settings_object(*args.settings), (Json{{"sliders", "2"}, {"version", 1}}));

  // A slider change as the sliders make one: the edited slot is rebuilt 250 ms later.
  app.rebuild_at = app.now() + 250ms;
  for (int frame = 0; frame < 60; ++frame) {
    ++app.frames;
    app.tick();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(app.rebuild_at);
  EXPECT_TRUE(std::isfinite(app.meters[0]) && std::isfinite(app.meters[1]));
  EXPECT_EQ(app.player->clock->rate, 48000);
  EXPECT_GT(app.player->clock->frames.load(), 0u) << "the silent output keeps time";
  EXPECT_FALSE(app.quit);
  // The rebuilt engine arrives silently; nothing else was said.
  const auto give_up = SteadyClock::now() + 60s;
  while (!app.pending_builds.empty() && SteadyClock::now() < give_up) {
    app.tick();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(app.pending_builds.empty());
  EXPECT_EQ(app.status, "");
}

}  // namespace
}  // namespace melvark
