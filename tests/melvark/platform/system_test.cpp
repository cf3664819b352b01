#include "melvark/platform/system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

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

// date(1) is the oracle: the same local date through another program. The two readings straddle
// it, so a run across midnight compares with one of them.
TEST(LocalDate, AgreesWithTheDateCommand) {
  const auto text = [](const std::optional<LocalDate>& d) {
    char buffer[16] = {};
    if (d) std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", d->year, d->month, d->day);
    return std::string(buffer);
  };
  const std::string before = text(local_date());
  std::string shown;
  if (std::FILE* p = ::popen("date +%F", "r")) {
    char line[32] = {};
    if (std::fgets(line, sizeof line, p)) shown = line;
    ::pclose(p);
  }
  const std::string after = text(local_date());
  ASSERT_FALSE(shown.empty()) << "date(1) printed nothing";
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  EXPECT_TRUE(shown == before || shown == after) << shown << " vs " << before << ", " << after;
}

}  // namespace
}  // namespace melvark::platform
