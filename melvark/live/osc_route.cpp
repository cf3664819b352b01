/*
 * Delivers MIDI messages to a sink at their due times, from a thread of its own. LiveOut::send
 * pushes into a RouteQueue, and run_route moves messages from there into a heap and sends those
 * whose time has come. Closing the queue is what ends the thread. LiveOut::route swaps queue and
 * thread, holding its lock just to exchange the pointer, so senders never wait for a thread to
 * start or finish.
 */
#include "melvark/live/osc_route.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "melvark-core/base/fatal.h"
#include "melvark/platform/threads.h"

namespace melvark {

bool RouteQueue::push(const Routed& message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(message);
  }
  cv_.notify_one();
  return true;
}

void RouteQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

RouteQueue::Got RouteQueue::take(std::optional<SteadyTime> deadline, Routed& out) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return closed_ || !items_.empty(); };
  if (deadline) {
    // The predicate decides the result, so a deadline already past still yields a queued message
    // instead of TimedOut.
    if (!cv_.wait_until(lock, *deadline, ready)) return Got::TimedOut;
  } else {
    cv_.wait(lock, ready);
  }
  // Items are looked at before the closed flag matters, so messages queued before close are still
  // handed out.
  if (items_.empty()) return Got::Closed;
  out = items_.front();
  items_.pop_front();
  return Got::Message;
}

namespace {

struct Pending {
  SteadyTime due;
  uint64_t sequence = 0;
  Message bytes{};
};

// std::push_heap keeps the largest first: "later" is larger, so the front is the earliest.
bool later(const Pending& a, const Pending& b) {
  // Arrival breaks ties: due times 5, 3, 3 with sequences 0, 1, 2 leave in the order 1, 2, 0.
  return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
}

}  // namespace

void run_route(RouteQueue& queue, Sink& sink, std::atomic<uint64_t>& dropped) {
  // It keeps time for an outside instrument, as an output thread does for the sound card.
  platform::raise_this_thread(platform::ThreadPriority::TimeCritical);
  std::vector<Pending> pending;
  pending.reserve(LiveOut::kPendingCapacity);
  uint64_t sequence = 0;
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    std::optional<SteadyTime> deadline = now + LiveOut::kIdleWait;
    // An overdue message makes the deadline now, so the queue is checked without sleeping.
    if (!pending.empty()) deadline = std::max(now, pending.front().due);
    Routed message;
    const RouteQueue::Got got = queue.take(deadline, message);
    if (got == RouteQueue::Got::Closed) break;
    if (got == RouteQueue::Got::Message) {
      if (pending.size() < LiveOut::kPendingCapacity) {
        pending.push_back({message.due, sequence++, message.bytes});
        std::push_heap(pending.begin(), pending.end(), later);
      } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Read again because take may have slept since `now`.
    const SteadyTime reading = std::chrono::steady_clock::now();
    while (!pending.empty() && pending.front().due <= reading) {
      std::pop_heap(pending.begin(), pending.end(), later);
      sink.send(pending.back().bytes);
      pending.pop_back();
    }
  }
  // Whatever is still ahead is dropped; the port is left with no note or pedal held.
  for (uint8_t channel = 0; channel < 16; ++channel) {
    // The low four bits of the status carry the channel, so channel 9 gives 0xB9. Sustain is
    // released as well because a held pedal can keep notes sounding after all notes off.
    sink.send({static_cast<uint8_t>(0xB0 | channel), 64, 0});
    sink.send({static_cast<uint8_t>(0xB0 | channel), 123, 0});
  }
}

bool LiveOut::send(SteadyTime due, const Message& bytes) {
  std::shared_ptr<RouteQueue> queue;
  {
    std::lock_guard lock(lock_);
    // The copied pointer keeps the queue alive if route replaces it meanwhile; a push after its
    // close returns false.
    queue = queue_;
  }
  return queue && queue->push({due, bytes});
}

void LiveOut::route(std::unique_ptr<Sink> sink) {
  routing_.store(false, std::memory_order_release);
  std::shared_ptr<RouteQueue> old;
  {
    std::lock_guard lock(lock_);
    old = std::move(queue_);
    queue_.reset();
  }
  if (old) old->close();
  // Moved out first, because assigning to a std::thread that is still joinable terminates the
  // program.
  std::thread ending = std::move(thread_);
  if (sink) {
    auto queue = std::make_shared<RouteQueue>(kQueueCapacity);
    try {
      thread_ = std::thread(
          [queue, sink = std::move(sink), this] { run_route(*queue, *sink, dropped_); });
    } catch (const std::system_error& e) {
      fatal(fmt::format("cannot start the MIDI route thread: {}", e.what()));
    }
    {
      std::lock_guard lock(lock_);
      // Published only once its thread exists; until then send finds no queue and returns false.
      queue_ = std::move(queue);
    }
    routing_.store(true, std::memory_order_release);
  }
  // The old route sends its closing messages while the new one already runs.
  if (ending.joinable()) ending.join();
}

}  // namespace melvark
