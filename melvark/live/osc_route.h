// The timed MIDI route: while the window application sends MIDI out to an external port, the
// notes, pedals and controllers that arrive over OSC are not played by the instrument but become
// three-byte MIDI messages with a due time, which a route thread hands to a MIDI sink when due.
//
// Lifecycle, in call order:
//   LiveOut::route(sink)   starts a route thread that owns the sink, replacing (and joining) any
//                          route in force; `routing()` is true from here
//   LiveOut::send(due, m)  the receive loop hands over one message; it never waits beyond a
//                          short lock
//   LiveOut::route({})     ends routing: the route thread delivers what is queued and due, drops
//                          what is not yet due, sends sustain off (64) and all notes off (123) on
//                          all 16 channels, releases the sink and is joined
//   ~LiveOut               the same as route({})
//
// Bounds: the queue into the route thread holds `kQueueCapacity` messages and the thread's
// pending list `kPendingCapacity`; a message beyond either is dropped and counted. The pending
// list is a heap ordered by due time and then arrival, so a pass costs no full scan, and two
// messages due at the same time leave in the order they came.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "melvark/live/midi_out.h"
#include "melvark/live/player_state.h"

namespace melvark {

// One message on its way to the sink.
struct Routed {
  SteadyTime due;
  Message bytes{};  // status (kind and channel), data 1, data 2
};

// The hand-over between the receive loop and one route thread.
class RouteQueue {
 public:
  explicit RouteQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue is full or closed.
  bool push(const Routed& message);
  // No more messages come; the thread takes what is queued, then closes.
  void close();

  enum class Got { Message, TimedOut, Closed };
  // Waits for one message until `deadline` (none: without limit). `Closed` once the queue is
  // closed and empty.
  Got take(std::optional<SteadyTime> deadline, Routed& out);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Routed> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

class LiveOut {
 public:
  // The queue is emptied on every pass of the thread, so it only has to hold a burst.
  static constexpr std::size_t kQueueCapacity = 4096;
  // Messages may be sent up to an hour ahead; 65536 is minutes of dense playing (1.5 MB).
  static constexpr std::size_t kPendingCapacity = 65536;
  // The longest wait while nothing is pending.
  static constexpr auto kIdleWait = std::chrono::milliseconds(200);

  LiveOut() = default;
  ~LiveOut() { route(nullptr); }
  LiveOut(const LiveOut&) = delete;
  LiveOut& operator=(const LiveOut&) = delete;

  // Read without a lock for every routable message: true while a route is in force.
  bool routing() const { return routing_.load(std::memory_order_acquire); }
  // Hands one message to the route; false when no route is there or its queue is full.
  bool send(SteadyTime due, const Message& bytes);
  // With a sink, starts a route to it, replacing any in force; without one, ends routing. Called
  // from the owner's thread only.
  void route(std::unique_ptr<Sink> sink);
  // Messages the route threads had no room for.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> routing_{false};
  std::mutex lock_;  // guards `queue_` alone
  std::shared_ptr<RouteQueue> queue_;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
};

// The body of a route thread: delivers from `queue` to `sink` until the queue closes, then
// silences all 16 channels.
void run_route(RouteQueue& queue, Sink& sink, std::atomic<uint64_t>& dropped);

}  // namespace melvark
