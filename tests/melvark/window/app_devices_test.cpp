// The window application on the process's own sound system, which the environment sets to the
// fake device here: the real player factory, its rates, its players and its release.
#include <cstdlib>

#include <gtest/gtest.h>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/platform/fake_audio.h"

namespace melvark {
namespace {

using testing::AppRig;

// The process's sound system is made on first use and kept: every test here sets the same
// script first.
platform::FakeAudio& fake_card() {
  ::setenv("MELVARK_FAKE_AUDIO", "name=Card rate=48000", 1);
  auto* card = dynamic_cast<platform::FakeAudio*>(&platform::audio_system());
  if (!card) std::abort();  // another test of this program used the sound system first
  return *card;
}

// Each restart that involves exclusive mode lets the old player's stream go before the new
// player opens the card; the others open the new stream first and close the old one after.
TEST(AppDevices, RestartsReleaseTheCardBeforeExclusiveModeOpensIt) {
  platform::FakeAudio& card = fake_card();
  AppRig rig;
  AppSeams seams = rig.seams();
  seams.players = PlayerFactory::real();
  auto app = App::create(rig.args(OutputMode::Shared), std::move(seams));
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  ASSERT_EQ(a.output, OutputMode::Shared);
  ASSERT_EQ(card.log().opened.size(), 1u);

  struct Step {
    const char* what;
    OutputMode asked;
    bool released_first;
  };
  const Step steps[] = {
      {"shared to exclusive", OutputMode::Exclusive, true},
      {"exclusive, another delay", OutputMode::Exclusive, true},
      {"exclusive to shared", OutputMode::Shared, true},
      {"shared, another delay", OutputMode::Shared, false},
  };
  double delay = 0.03;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t opened = card.log().opened.size();
    auto result = a.restart(delay, step.asked, 0);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(a.output, step.asked);
    EXPECT_NEAR(a.delay, delay, 1e-3);
    const platform::FakeLog log = card.log();
    ASSERT_EQ(log.opened.size(), opened + 1);
    ASSERT_EQ(log.closed.size(), opened);
    // The old stream closed before the new one opened, or after it.
    EXPECT_EQ(log.closed.back() <= log.opened.back(), step.released_first);
    delay += 0.01;
  }
  app = fail("dropped");
  EXPECT_EQ(card.log().closed.size(), card.log().opened.size());
  ::unsetenv("MELVARK_FAKE_AUDIO");
}

}  // namespace
}  // namespace melvark
