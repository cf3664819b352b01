#include "melvark/platform/system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace melvark::platform {
namespace {

// std::clock gives the same quantity (the whole process's processor time) through another call,
// so the two must move together: a reading in the wrong unit or of one half only would drift.
TEST(ProcessCpu, AgreesWithTheStandardClock) {
  const std::optional<double> before = process_cpu_seconds();
  ASSERT_TRUE(before);
  const std::clock_t start = std::clock();
  volatile double sink = 0;
  while (std::clock() - start < CLOCKS_PER_SEC / 4) {
    for (int i = 0; i < 10000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  }
  const double clock_s = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  const std::optional<double> after = process_cpu_seconds();
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, 0.2);
  EXPECT_NEAR(*after, clock_s, 0.05);
}

}  // namespace
}  // namespace melvark::platform
