// An engine that records what reaches it and plays a constant, for the live player's tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "melvark-core/stream/engine.h"

namespace melvark::testing {

// What one probe saw, kept apart from the engine so a test can read it after the engine is gone.
struct ProbeLog {
  struct Event {
    uint64_t block = 0;  // index of the block or piece the event came before
    uint32_t offset = 0;
    uint8_t channel = 0;
    uint64_t packed = 0;
    bool plain = false;  // through `event` rather than `event_on`
  };
  std::vector<Event> events;
  std::vector<std::size_t> pieces;  // lengths rendered
  std::vector<uint8_t> prefetched;  // keys announced
  int forgot = 0;
  std::chrono::milliseconds slow{0};  // each piece takes at least this long, as a loaded engine's
  std::thread::id destroyed_on;  // written before `destroyed` is set
  std::atomic<bool> destroyed{false};
};

class Probe final : public Engine {
 public:
  Probe(std::shared_ptr<ProbeLog> log, float level, bool pieces = true)
      : log_(std::move(log)), level_(level), pieces_(pieces) {}
  ~Probe() override {
    log_->destroyed_on = std::this_thread::get_id();
    log_->destroyed = true;
  }

  void event(uint32_t offset, uint64_t packed) override {
    log_->events.push_back({log_->pieces.size(), offset, 0, packed, true});
  }
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override {
    log_->events.push_back({log_->pieces.size(), offset, channel, packed, false});
  }
  void process(std::span<float> left, std::span<float> right) override {
    play(left.first(kBlockFrames), right.first(kBlockFrames));
  }
  bool pieces() const override { return pieces_; }
  void process_piece(std::span<float> left, std::span<float> right) override { play(left, right); }
  bool idle() const override { return idle_; }
  bool stays_idle() const override { return idle_ && !shared_wake_; }
  uint32_t active_voices() const override { return 3; }
  void prefetch_on(uint8_t, uint8_t key, uint8_t) override { log_->prefetched.push_back(key); }
  void forget_announced() override { ++log_->forgot; }

  std::size_t latency() const override { return latency_; }

  bool idle_ = false;
  bool shared_wake_ = false;  // others start its sound through shared state, as a player screen does
  std::size_t latency_ = 0;   // the latency it reports (its sound is not delayed)

 private:
  void play(std::span<float> left, std::span<float> right) {
    const auto until = std::chrono::steady_clock::now() + log_->slow;
    while (std::chrono::steady_clock::now() < until) {
    }
    log_->pieces.push_back(left.size());
    std::fill(left.begin(), left.end(), level_);
    std::fill(right.begin(), right.end(), level_);
  }

  std::shared_ptr<ProbeLog> log_;
  float level_;
  bool pieces_;
};

}  // namespace melvark::testing
