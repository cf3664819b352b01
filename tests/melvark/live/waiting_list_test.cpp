#include "melvark/live/waiting_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace melvark {
namespace {

using namespace std::chrono_literals;
// Move-only, as a request that owns its arguments may be.
using Item = std::unique_ptr<int>;

TEST(WaitingList, RefusesPastItsLimitAndGivesInArrivalOrder) {
  WaitingList<Item> list(3);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(list.push(std::make_unique<int>(i)));
  EXPECT_FALSE(list.push(std::make_unique<int>(4)));
  for (int i = 1; i <= 3; ++i) {
    std::optional<Item> got = list.take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, i);
  }
  // Taking makes room again.
  EXPECT_TRUE(list.push(std::make_unique<int>(5)));
  EXPECT_EQ(**list.take(), 5);
}

TEST(WaitingList, ClosingWakesIdleWorkersAndDropsWhatWaits) {
  WaitingList<Item> idle(4);
  std::vector<std::future<std::optional<Item>>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(std::async(std::launch::async, [&] { return idle.take(); }));
  }
  EXPECT_EQ(workers[0].wait_for(50ms), std::future_status::timeout);  // nothing to take yet
  idle.close();
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(worker.get().has_value());
  }
  EXPECT_FALSE(idle.push(std::make_unique<int>(1)));

  // What still waits at the close is never handed out.
  WaitingList<Item> full(4);
  ASSERT_TRUE(full.push(std::make_unique<int>(1)));
  ASSERT_TRUE(full.push(std::make_unique<int>(2)));
  full.close();
  EXPECT_FALSE(full.take().has_value());
}

}  // namespace
}  // namespace melvark
