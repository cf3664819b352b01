// The OSC answers made away from the receive loop, because they wait or take time:
// - the limiting report: every 100 ms, while the live limiter works, "/mk/limiting_db" reduction,
//   program name to the one subscriber, from the link's own socket (the listening port); one
//   report below 0.1 dB follows right after the limiter stops;
// - the picture colour: "/mk/picture_color" "color" "#RRGGBB", or "failed" and why, from a small
//   pool of "picture colour" threads with a bounded waiting list (a request beyond it is answered
//   "failed" at once), never a thread per request;
// - the answer to a part render (`RenderAsk::answer`, osc_asks.h).
// Answers other than the limiting report leave from a fresh socket bound to 127.0.0.1:0. None is
// retried, and a failure to send is never reported.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/live/player_state.h"
#include "melvark/live/waiting_list.h"
#include "melvark/osc.h"
#include "melvark/picture_reader.h"
#include "melvark/platform/udp.h"

namespace melvark {

using platform::UdpAddress;
using platform::UdpSocket;

// The link's stop flag, which its waiting threads can sleep on.
class StopSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Sleeps `period` or until raised; true when raised.
  bool wait_for(std::chrono::nanoseconds period) const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

// The one subscriber of the limiting report; a later subscription replaces an earlier one.
class Subscriber {
 public:
  void set(std::optional<UdpAddress> to);
  std::optional<UdpAddress> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<UdpAddress> to_;
};

// Sends `bytes` from a new socket bound to 127.0.0.1:0; nothing when it cannot be bound.
void send_from_fresh_socket(std::span<const uint8_t> bytes, const UdpAddress& to);

// What the report thread decides each period.
class LimitingReport {
 public:
  // `reduction_db` the limiter's largest reduction over the period; the rounded value to send,
  // if any. Without a subscriber nothing is sent and the next subscription starts silent.
  std::optional<float> period(float reduction_db, bool subscribed);

 private:
  bool was_limiting_ = false;
};

// The body of the "limiting report" thread: a period every 100 ms until `stop` is raised.
void run_limiting_report(const StopSignal& stop, Stats& stats, const Subscriber& subscriber,
                         UdpSocket& socket, const std::string& name);

// The reader used until pictures can be read: every request fails, saying so.
std::shared_ptr<PictureReader> no_picture_reader();

// "#FF8000".
std::string colour_text(const std::array<uint8_t, 3>& rgb);

// The "picture colour" threads. Requests wait in arrival order; each is answered to its asker.
class PicturePool {
 public:
  // Two workers keep a burst of requests from holding the machine, while one slow picture does
  // not hold up the next; eight waiting requests are a composing program's burst.
  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kWaiting = 8;

  // Errors: the system's text when a thread cannot be started.
  static Result<std::unique_ptr<PicturePool>> start(std::shared_ptr<PictureReader> reader);
  // Drops the requests still waiting, unanswered, lets the ones being read finish, and joins.
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // Queues a "/mk/picture_color" request (its arguments; the path is the first when it is a
  // text). When the list is full it is answered "failed" at once, and the answer is false.
  bool submit(std::vector<osc::Arg> args, const UdpAddress& from);

 private:
  struct Request {
    std::vector<osc::Arg> args;
    UdpAddress from;
  };
  explicit PicturePool(std::shared_ptr<PictureReader> reader) : reader_(std::move(reader)) {}
  void work();

  std::shared_ptr<PictureReader> reader_;
  WaitingList<Request> waiting_{kWaiting};
  std::vector<std::thread> workers_;
};

// Reads one request and answers it: the path, the reader's colour or message, the reply.
void answer_picture(PictureReader& reader, std::span<const osc::Arg> args, const UdpAddress& from);

}  // namespace melvark
