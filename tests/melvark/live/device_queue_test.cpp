// The queue a shared device keeps beyond the player's lead: the lead rules' latency at first,
// more only after dropouts, back after a calm minute.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "melvark/live/device_queue.h"

namespace melvark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A device that takes 1056 frames at a go at 48 kHz with the 20 ms delay: the lead rules play
// an event 1536 frames (32 ms) after it arrives, so the device may keep 576 beyond the lead of
// 960. A device of 10 ms blocks or less adds nothing; a delay long enough covers the device.
TEST(DeviceQueue, TargetMakesTheLatencyTheLeadRulesGive) {
  struct Case {
    double delay_s;
    uint64_t block;
    uint64_t target;
  };
  for (const Case& c : {Case{0.02, 1056, 576}, Case{0.02, 480, 0}, Case{0.02, 481, 1},
                        Case{0.05, 1056, 0}, Case{0.02, 20000, 8192}}) {
    const uint64_t lead = static_cast<uint64_t>(c.delay_s * 48000);
    EXPECT_EQ(device_queue_target(lead, 0.02, 48000, c.block), c.target)
        << c.delay_s << " s, block " << c.block;
  }
}

// Dropouts at the given times (ms), then the queue asked for at `at_ms`.
TEST(DeviceQueue, GrowsOnDropoutsAndComesBackAfterACalmMinute) {
  DeviceQueue::Rule rule;
  rule.target = 576;
  rule.step = 480;
  rule.most = 9600;
  struct Case {
    const char* what;
    std::vector<int64_t> dropouts_ms;
    int64_t at_ms;
    uint64_t frames;
    uint64_t grown_by;
  };
  const Case cases[] = {
      {"none", {}, 600000, 576, 0},
      {"one", {1000}, 1001, 1056, 1},
      {"three apart", {1000, 5000, 9000}, 9001, 2016, 3},
      {"one stretch", {1000, 1100, 1249}, 1300, 1056, 1},
      {"just apart", {1000, 1250}, 1300, 1536, 2},
      {"not yet calm", {1000, 5000}, 64999, 1536, 2},
      {"calm minute", {1000, 5000}, 65000, 576, 0},
      {"calm, then again", {1000, 5000, 70000}, 70001, 1056, 1},
      {"at the most", {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000,
                       12000, 13000, 14000, 15000, 16000, 17000, 18000, 19000, 20000, 21000},
       21001, 9600, 19},
  };
  for (const Case& c : cases) {
    DeviceQueue queue(rule);
    for (int64_t t : c.dropouts_ms) queue.dropout(milliseconds(t));
    EXPECT_EQ(queue.frames(milliseconds(c.at_ms)), c.frames) << c.what;
    EXPECT_EQ(queue.grown_by(), c.grown_by) << c.what;
  }
}

// The calm minute counts from the last dropout, also one that did not grow the queue.
TEST(DeviceQueue, EveryDropoutRestartsTheCalmMinute) {
  DeviceQueue::Rule rule;
  rule.target = 576;
  rule.step = 480;
  rule.most = 9600;
  DeviceQueue queue(rule);
  queue.dropout(seconds(10));
  queue.dropout(seconds(10) + milliseconds(100));  // same stretch: no growth
  EXPECT_EQ(queue.frames(seconds(70) + milliseconds(99)), 1056u);
  EXPECT_EQ(queue.frames(seconds(70) + milliseconds(100)), 576u);
}

}  // namespace
}  // namespace melvark
