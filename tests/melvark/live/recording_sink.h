// A MIDI sink that keeps what it is sent and when, for the route's tests. The record outlives the
// sink, since the route thread owns and releases the sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "melvark/live/midi_out.h"

namespace melvark::testing {

struct SinkRecord {
  struct Sent {
    std::chrono::steady_clock::time_point at;
    Message message;
  };

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex);
    return list;
  }
  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (const Sent& s : sent()) out.push_back(s.message);
    return out;
  }
  // Waits until `count` messages came, at most `timeout`; true when they did.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return list.size() >= count; });
  }

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Sent> list;
};

class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
  void send(const Message& message) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->list.push_back({std::chrono::steady_clock::now(), message});
    }
    record_->cv.notify_all();
  }

 private:
  std::shared_ptr<SinkRecord> record_;
};

// The 32 messages a route ends with: sustain off, then all notes off, channel by channel.
inline std::vector<Message> closing_messages() {
  std::vector<Message> out;
  for (uint8_t c = 0; c < 16; ++c) {
    out.push_back({static_cast<uint8_t>(0xB0 | c), 64, 0});
    out.push_back({static_cast<uint8_t>(0xB0 | c), 123, 0});
  }
  return out;
}

}  // namespace melvark::testing
