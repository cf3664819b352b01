/*
 * Checks the OSC side of a live player: the periodic limiting report, the stop signal that ends
 * its thread, the text helpers for replies, and the pool that answers picture requests. Replies
 * travel over real loopback UDP sockets, so a test reads them back as decoded messages. The pool
 * tests use a reader that blocks until released, which fixes how many requests are being read and
 * how many wait before the limits are checked.
 */
#include "melvark-core/formats/utf8.h"
#include "melvark/live/osc_replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace melvark {
namespace {

using namespace std::chrono_literals;
using osc::Arg;

// Port 0 lets the system pick a free port, so tests running side by side don't collide; address_of
// reads the chosen port back.
platform::UdpSocket loopback() { return platform::UdpSocket::bind_loopback(0).value(); }
UdpAddress address_of(const platform::UdpSocket& s) { return UdpAddress::loopback(*s.local_port()); }

// Takes one datagram and decodes it. A timeout gives an empty vector and leaves `sender`
// untouched, so callers read empty as "nothing came". The buffer exceeds the largest UDP payload
// over IPv4, 65,507 bytes, so no datagram is cut.
std::vector<osc::Message> next(platform::UdpSocket& s, std::chrono::milliseconds timeout = 2s,
                               UdpAddress* sender = nullptr) {
  if (!s.wait_readable(timeout)) return {};
  std::vector<uint8_t> buffer(65536);
  UdpAddress from;
  const Result<std::size_t> n = s.receive(buffer, from);
  if (sender) *sender = from;
  buffer.resize(n.ok() ? *n : 0);
  return osc::decode(buffer);
}

// One report object sees all periods in turn, because an answer can depend on the one before: a
// rounded 0.0 is sent only after a nonzero report. The unsubscribed period after 3.0 wipes that
// memory, so the next 0.0 stays silent, while 0.04 after 0.06 does send its 0.0.
TEST(LimitingReport, ReportsWhileLimitingAndOnceAfter) {
  struct Period {
    float reduction;
    bool subscribed;
    std::optional<float> sent;
  };
  const std::vector<Period> periods = {
      {0.04f, true, std::nullopt},  // rounds to 0.0
      {0.04f, true, std::nullopt},
      {0.05f, true, 0.1f},  // rounds to 0.1
      {0.05f, true, 0.1f},
      {2.34f, true, 2.3f},
      {0.0f, true, 0.0f},  // the one report after it stops
      {0.0f, true, std::nullopt},
      {3.0f, true, 3.0f},
      {3.0f, false, std::nullopt},  // subscription cleared
      {0.0f, true, std::nullopt},   // a new one starts silent
      {0.06f, true, 0.1f},
      {0.04f, true, 0.0f},
  };
  LimitingReport report;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    const std::optional<float> got = report.period(periods[i].reduction, periods[i].subscribed);
    EXPECT_EQ(got.has_value(), periods[i].sent.has_value()) << i;
    if (got && periods[i].sent) {
      EXPECT_FLOAT_EQ(*got, *periods[i].sent) << i;
    }
  }
}

TEST(LimitingReport, TheThreadSendsFromTheLinkSocketUntilStopped) {
  platform::UdpSocket link = loopback();
  platform::UdpSocket listener = loopback();
  Stats stats;
  Subscriber subscriber;
  StopSignal stop;
  subscriber.set(address_of(listener));
  // Stored once and not cleared here, yet the second message must carry 0: the thread has to take
  // the value out as it reads it.
  stats.limiting_osc = 6.04f;
  std::thread thread(run_limiting_report, std::cref(stop), std::ref(stats), std::cref(subscriber),
                     std::ref(link), std::string("Corvane"));
  UdpAddress sender;
  std::vector<osc::Message> got = next(listener, 2s, &sender);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(sender, address_of(link));
  EXPECT_EQ(got[0].address, "/mk/limiting_db");
  EXPECT_EQ(got[0].args, (std::vector<Arg>{Arg::real(6.0f), Arg::text("Corvane")}));
  got = next(listener);  // then idle: one report of 0
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.at(0), Arg::real(0.0f));
  EXPECT_TRUE(next(listener, 300ms).empty());
  stop.raise();
  thread.join();
}

TEST(StopSignal, RaisingWakesEveryWaiter) {
  StopSignal stop;
  EXPECT_FALSE(stop.wait_for(1ms));
  // An hour is far beyond the limits below, so only raise() can end these waits in time;
  // std::launch::async gives each waiter its own thread.
  auto a = std::async(std::launch::async, [&] { return stop.wait_for(1h); });
  auto b = std::async(std::launch::async, [&] { return stop.wait_for(1h); });
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
  stop.raise();
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(a.get() && b.get());
  EXPECT_TRUE(stop.wait_for(1h));  // raised stays raised
}

TEST(OscReplies, TextsAndColours) {
  EXPECT_EQ(colour_text({0xFF, 0x80, 0x00}), "#FF8000");
  EXPECT_EQ(colour_text({1, 0xab, 16}), "#01AB10");
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A broken sequence gives one replacement character for each longest piece that could still have
  // become valid: e2 82 gives one, but c0 af gives two, as c0 can start nothing and af is a lone
  // continuation byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                      // a cut sequence is one character
      {"\xe2\x82\xac", "\xe2\x82\xac"},     // the euro sign
      {"\xed\xa0\x80", r + r + r},          // a surrogate: the lead alone starts nothing valid
      {"\xf0\x9f\x98", r},
      {"x\xc0\xafy", "x" + r + r + "y"},    // an overlong form
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

// A reader that holds every request until it is let go, so the pool can be filled.
class HeldReader final : public PictureReader {
 public:
  // Counts the call before blocking, and the wait releases the mutex, so a second pool thread can
  // enter and be counted too. Both kinds of waiter share one condition variable, hence notify_all.
  Result<std::array<uint8_t, 3>> vivid_colour(const std::string& path) override {
    std::unique_lock lock(mutex_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    if (path.empty()) return fail("no picture named");
    return std::array<uint8_t, 3>{0xFF, 0x80, 0x00};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 2s, [&] { return started_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  bool open_ = false;
};

TEST(PicturePool, BoundedWaitingAndAnswersToTheAsker) {
  auto reader = std::make_shared<HeldReader>();
  std::unique_ptr<PicturePool> pool = PicturePool::start(reader).value();
  platform::UdpSocket asker = loopback();
  const UdpAddress from = address_of(asker);
  // Two being read, eight waiting: the eleventh is refused at once.
  EXPECT_TRUE(pool->submit({Arg::text("a.png")}, from));
  EXPECT_TRUE(pool->submit({Arg::integer(3)}, from));  // no text: an empty path
  // Both first requests must be out of the waiting list before it is filled; otherwise they would
  // still take up places there and a later submit would be refused early.
  ASSERT_TRUE(reader->wait_started(2));
  for (std::size_t i = 0; i < PicturePool::kWaiting; ++i) EXPECT_TRUE(pool->submit({Arg::text("w.png")}, from));
  EXPECT_FALSE(pool->submit({Arg::text("late.png")}, from));
  std::vector<osc::Message> got = next(asker);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.at(0), Arg::text("failed"));
  EXPECT_NE(got[0].args.at(1).s.find("late.png"), std::string::npos);

  reader->open();
  int colours = 0, failures = 0;
  // Two requests are read at a time, so answers may come in any order and are counted by kind:
  // a.png and the eight waiting give nine colours, the request without text one failure.
  for (std::size_t i = 0; i < 2 + PicturePool::kWaiting; ++i) {
    got = next(asker);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].address, "/mk/picture_color");
    if (got[0].args.at(0) == Arg::text("color")) {
      EXPECT_EQ(got[0].args.at(1), Arg::text("#FF8000"));
      ++colours;
    } else {
      EXPECT_EQ(got[0].args.at(1), Arg::text("no picture named"));
      ++failures;
    }
  }
  EXPECT_EQ(colours, 1 + static_cast<int>(PicturePool::kWaiting));
  EXPECT_EQ(failures, 1);
}

TEST(PicturePool, ClosingDropsWaitingRequestsAndJoins) {
  auto reader = std::make_shared<HeldReader>();
  std::unique_ptr<PicturePool> pool = PicturePool::start(reader).value();
  platform::UdpSocket asker = loopback();
  for (int i = 0; i < 5; ++i) pool->submit({Arg::text("p.png")}, address_of(asker));
  ASSERT_TRUE(reader->wait_started(2));
  // Destroying the pool blocks while a read is held, so it runs on another thread and leaves this
  // one free to open the reader.
  auto closed = std::async(std::launch::async, [&] { pool.reset(); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);  // waits for the two being read
  reader->open();
  ASSERT_EQ(closed.wait_for(2s), std::future_status::ready);
  int answers = 0;
  while (!next(asker, 200ms).empty()) ++answers;
  // Of five submitted, the two being read still get answers; the three waiting get none, not even
  // a failure.
  EXPECT_EQ(answers, 2);
}

TEST(PicturePool, WithoutAReaderEveryRequestFailsSayingWhy) {
  platform::UdpSocket asker = loopback();
  answer_picture(*no_picture_reader(), std::vector<Arg>{Arg::text("/home/me/cat.jpg")}, address_of(asker));
  const std::vector<osc::Message> got = next(asker);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.at(0), Arg::text("failed"));
  EXPECT_EQ(got[0].args.at(1).s,
            "The background picture /home/me/cat.jpg couldn't be read: this version of the program cannot "
            "read pictures yet.");
}

}  // namespace
}  // namespace melvark
