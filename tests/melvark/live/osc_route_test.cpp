/*
 * Checks LiveOut's timed route: messages handed to send() pass through a bounded queue to a route
 * thread, which holds them until due and gives them to a sink. Here the sink writes into a
 * SinkRecord shared with the test, so what it was given can still be read after the route has
 * ended. Ending or replacing a route drops what is not yet due and sends closing messages to the
 * old sink.
 */
#include "melvark/live/osc_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "melvark/live/recording_sink.h"
#include "melvark/live/threads.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::closing_messages;
using testing::RecordingSink;
using testing::SinkRecord;
using testing::thread_count;
using testing::threads_back_to;

std::shared_ptr<SinkRecord> start(LiveOut& out) {
  auto record = std::make_shared<SinkRecord>();
  out.route(std::make_unique<RecordingSink>(record));
  return record;
}

TEST(OscRoute, MessagesLeaveWhenDueNotInArrivalOrder) {
  LiveOut out;
  const std::shared_ptr<SinkRecord> record = start(out);
  // The second message's due time comes from a later now(), so it is at least 100 ms after t0 and
  // the lower bounds hold exactly; each upper bound allows 200 ms of scheduling delay.
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(out.send(t0 + 500ms, {0x90, 60, 100}));
  ASSERT_TRUE(out.send(steady_clock::now() + 100ms, {0x90, 62, 100}));
  ASSERT_TRUE(record->wait_for(2, 3s));
  const std::vector<SinkRecord::Sent> sent = record->sent();
  EXPECT_EQ(sent[0].message, (Message{0x90, 62, 100}));
  EXPECT_EQ(sent[1].message, (Message{0x90, 60, 100}));
  EXPECT_GE(sent[0].at - t0, 100ms);
  EXPECT_LT(sent[0].at - t0, 300ms);
  EXPECT_GE(sent[1].at - t0, 500ms);
  EXPECT_LT(sent[1].at - t0, 700ms);
}

TEST(OscRoute, EqualDueTimesAndPastOnesLeaveInArrivalOrder) {
  LiveOut out;
  const std::shared_ptr<SinkRecord> record = start(out);
  // The 50 ms leave time to queue the three past messages while these ten are still held, so keys
  // 70 to 72 overtake keys 40 to 49, each group keeping its own order.
  const auto due = steady_clock::now() + 50ms;
  for (uint8_t key = 40; key < 50; ++key) ASSERT_TRUE(out.send(due, {0x90, key, 1}));
  const auto past = steady_clock::now() - 1s;
  for (uint8_t key = 70; key < 73; ++key) ASSERT_TRUE(out.send(past, {0x80, key, 0}));
  ASSERT_TRUE(record->wait_for(13, 2s));
  std::vector<Message> expected = {{0x80, 70, 0}, {0x80, 71, 0}, {0x80, 72, 0}};
  for (uint8_t key = 40; key < 50; ++key) expected.push_back({0x90, key, 1});
  EXPECT_EQ(record->messages(), expected);
}

TEST(OscRoute, EndingARouteDropsWhatIsAheadAndSilencesEveryChannel) {
  // Counted before the route exists, so coming back to this number shows that its thread is gone.
  const std::size_t threads = thread_count();
  LiveOut out;
  EXPECT_FALSE(out.routing());
  const std::shared_ptr<SinkRecord> record = start(out);
  EXPECT_TRUE(out.routing());
  ASSERT_TRUE(out.send(steady_clock::now() + 2s, {0x90, 60, 100}));
  ASSERT_TRUE(out.send(steady_clock::now() - 1ms, {0x90, 61, 100}));
  std::this_thread::sleep_for(20ms);
  out.route(nullptr);  // joins the route thread
  EXPECT_FALSE(out.routing());
  EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads << " before";
  std::vector<Message> expected = {{0x90, 61, 100}};
  for (const Message& m : closing_messages()) expected.push_back(m);
  EXPECT_EQ(record->messages(), expected);
  EXPECT_FALSE(out.send(steady_clock::now(), {0x90, 62, 100}));  // no route: nothing
  out.route(nullptr);  // ending no route changes nothing
  EXPECT_FALSE(out.routing());
}

TEST(OscRoute, ReplacingARouteClosesTheOldSinkOnly) {
  LiveOut out;
  const std::shared_ptr<SinkRecord> first = start(out);
  ASSERT_TRUE(out.send(steady_clock::now(), {0x90, 60, 1}));
  // Waits before replacing the route, so the first message is on the old sink's record ahead of
  // the closing ones.
  ASSERT_TRUE(first->wait_for(1, 2s));
  const std::shared_ptr<SinkRecord> second = start(out);
  ASSERT_TRUE(out.send(steady_clock::now(), {0x90, 61, 1}));
  ASSERT_TRUE(second->wait_for(1, 2s));
  std::vector<Message> old = {{0x90, 60, 1}};
  for (const Message& m : closing_messages()) old.push_back(m);
  EXPECT_EQ(first->messages(), old);
  EXPECT_EQ(second->messages(), (std::vector<Message>{{0x90, 61, 1}}));
}

TEST(OscRoute, AFullPendingListDropsAndCounts) {
  LiveOut out;
  const std::shared_ptr<SinkRecord> record = start(out);
  const auto far = steady_clock::now() + 1h;
  const std::size_t extra = 10;
  for (std::size_t i = 0; i < LiveOut::kPendingCapacity + extra; ++i) {
    // The queue into the thread holds a burst; wait for room as a patient sender would.
    while (!out.send(far, {0x90, 60, 1})) std::this_thread::yield();
  }
  // A true from send() means only that the queue took the message; the route thread finds the
  // pending list full later, so the count is polled. It must end at exactly 10, so refused sends
  // that were retried above must not add to it.
  const auto deadline = steady_clock::now() + 5s;
  while (out.dropped() < extra && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(out.dropped(), extra);
  out.route(nullptr);
  EXPECT_EQ(record->messages(), closing_messages());
}

TEST(OscRoute, AFullQueueRefusesAtOnce) {
  RouteQueue queue(2);
  EXPECT_TRUE(queue.push({steady_clock::now(), {1, 2, 3}}));
  EXPECT_TRUE(queue.push({steady_clock::now(), {4, 5, 6}}));
  EXPECT_FALSE(queue.push({steady_clock::now(), {7, 8, 9}}));
  Routed r;
  // The deadline has passed by the time take() looks, yet a message already queued still comes,
  // oldest first.
  EXPECT_EQ(queue.take(steady_clock::now(), r), RouteQueue::Got::Message);
  EXPECT_EQ(r.bytes, (Message{1, 2, 3}));
  queue.close();
  // One of the two places is free again, so it is the closing that refuses this push.
  EXPECT_FALSE(queue.push({steady_clock::now(), {7, 8, 9}}));
  EXPECT_EQ(queue.take(std::nullopt, r), RouteQueue::Got::Message);  // what was queued still comes
  EXPECT_EQ(queue.take(std::nullopt, r), RouteQueue::Got::Closed);
  RouteQueue empty(2);
  EXPECT_EQ(empty.take(steady_clock::now() + 10ms, r), RouteQueue::Got::TimedOut);
}

}  // namespace
}  // namespace melvark
