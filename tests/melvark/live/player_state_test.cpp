#include "melvark/live/player_state.h"

#include <gtest/gtest.h>

namespace melvark {
namespace {

using std::chrono::milliseconds;

// A pull that comes late takes fewer frames than the time gone by, so the live clock steps back;
// events stamped on arrival across that step must still keep the order they arrived in.
TEST(Clock, ArrivalStampsNeverGoBackWhenALatePullStepsTheClockBack) {
  Clock clock(48000, false);
  const SteadyTime t0 = clock.start;
  clock.mark(48000, t0 + milliseconds(1000));
  EXPECT_EQ(clock.arrival(t0 + milliseconds(1500)), 72000u);

  clock.mark(60000, t0 + milliseconds(1500));  // the device took only 12000 frames meanwhile
  EXPECT_EQ(clock.live(t0 + milliseconds(1600)), 64800u);  // the clock itself steps back
  const struct {
    int at_ms;
    uint64_t stamp;
  } cases[] = {
      {1600, 72000},  // held at the last stamp until the clock passes it
      {1700, 72000},
      {1800, 74400},  // then with the clock again
      {1900, 79200},
  };
  for (const auto& c : cases) EXPECT_EQ(clock.arrival(t0 + milliseconds(c.at_ms)), c.stamp) << c.at_ms;
}

}  // namespace
}  // namespace melvark
