#include "melvark/platform/audio_time.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace melvark::platform {

namespace {

class SteadyTime final : public TimeSource {
 public:
  Nanos now() override {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  }
  // Naps of at most 5 ms, so a stop is seen soon without any wake-up call.
  void sleep_until(Nanos t, const std::atomic<bool>& stop) override {
    for (Nanos left = t - now(); left > Nanos(0) && !stop.load(std::memory_order_acquire);
         left = t - now()) {
      std::this_thread::sleep_for(std::min<Nanos>(left, std::chrono::milliseconds(5)));
    }
  }
  void nap_until(Nanos t, const std::atomic<bool>& stop) override {
    const Nanos left = t - now();
    if (left > Nanos(0) && !stop.load(std::memory_order_acquire)) std::this_thread::sleep_for(left);
  }
};

}  // namespace

TimeSource& real_time() {
  static SteadyTime time;
  return time;
}

Nanos ManualTime::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTime::sleep_until(Nanos t, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  if (t <= now_ || stop.load(std::memory_order_acquire)) return;
  bool woken = false;
  const auto entry = sleepers_.emplace(t, &woken);
  --running_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return woken || stop.load(std::memory_order_acquire); });
  if (!woken) {  // stopped: the waker never saw this sleeper go
    sleepers_.erase(entry);
    ++running_;
  }
}

void ManualTime::poke() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void ManualTime::thread_starts() {
  std::lock_guard lock(mutex_);
  ++running_;
  ++threads_;
}

void ManualTime::thread_ends() {
  std::lock_guard lock(mutex_);
  --running_;
  --threads_;
  changed_.notify_all();
}

void ManualTime::wait_quiet(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return running_ == 0; });
}

void ManualTime::advance_to(Nanos t) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wait_quiet(lock);
    if (sleepers_.empty() || sleepers_.begin()->first > t) break;
    now_ = std::max(now_, sleepers_.begin()->first);
    while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
      *sleepers_.begin()->second = true;
      sleepers_.erase(sleepers_.begin());
      ++running_;
    }
    changed_.notify_all();
  }
  now_ = std::max(now_, t);
}

void ManualTime::advance(Nanos d) { advance_to(now() + d); }

std::size_t ManualTime::threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

GapWatch::GapWatch(double rate, Nanos settle, uint64_t period, uint64_t buffer)
    : rate_(rate),
      least_(std::max(1.0, rate * 3.0 / 1000.0) - 1e-6),  // 3 ms, give or take rounding
      settle_(settle),
      period_(static_cast<double>(period)),
      buffer_(static_cast<double>(buffer)) {}

void GapWatch::look(uint64_t written, int64_t queued, Nanos now) {
  const double held = static_cast<double>(std::max<int64_t>(queued, 0));
  const double played = static_cast<double>(written) - held;
  const double short_by = static_cast<double>(now.count()) * 1e-9 * rate_ - played;
  ran_ = true;
  // Silence before the device first plays anything is its start, not a hole.
  if (!based_ && played <= 0) return;
  // The mix-ahead follows the report's highest excess: right after a write the queue is the
  // buffer plus it; between writes it reads less, so it is let down only slowly.
  if (buffer_ > 0) ahead_ = std::max({held - buffer_, ahead_ - 1.0, 0.0});
  if (!holding_ || std::abs(short_by - level_) >= least_) {
    // The level moves: the device is not playing in step, or its report is not yet right.
    if (!rising_ || (holding_ && settled_)) {  // a rise begins here
      peak_ = short_by;
      peak_written_ = written;
    }
    rising_ = true;
    // Fed since the highest shortfall and dry again: with nothing queued, a shortfall more than
    // a period above it is silence after sound, one more hole.
    if (based_ && period_ > 0 && queued <= 0 && written > peak_written_ &&
        short_by > peak_ + period_ + least_) {
      ++dry_;
    }
    if (short_by > peak_) {
      peak_ = short_by;
      peak_written_ = written;
    }
    level_ = short_by;
    since_ = now;
    holding_ = true;
    settled_ = false;
    return;
  }
  if (short_by > peak_) {
    peak_ = short_by;
    peak_written_ = written;
  }
  // A level that holds follows the looks slowly: a wobbling report averages out, a drift is
  // followed.
  level_ += 0.25 * (short_by - level_);
  if (settled_) {
    base_ = level_;
    return;
  }
  if (now - since_ < settle_) return;
  settled_ = true;
  const double rise = level_ - base_;
  if (based_ && rise >= least_) {
    frames_.fetch_add(static_cast<uint64_t>(std::llround(rise)), std::memory_order_relaxed);
    // The rise is one stretch (already told by a restart) and each run dry told apart in it.
    const uint64_t holes = (open_ ? 0 : 1) + dry_;
    count_.fetch_add(holes, std::memory_order_relaxed);
  }
  based_ = true;
  open_ = false;
  dry_ = 0;
  base_ = level_;
}

void GapWatch::restarted() {
  // A stretch told at a restart stays open until the level settles, but a fresh stream that
  // played and ran dry again before that is one more hole.
  if (!open_ || ran_) {
    count_.fetch_add(1, std::memory_order_relaxed);
    if (based_) base_ -= ahead_;  // the fresh stream is heard that much later
  }
  open_ = true;
  ran_ = false;
  holding_ = false;  // measured from the next settled level
  rising_ = false;
}

GapWatch::Gaps GapWatch::gaps() const {
  return {frames_.load(std::memory_order_relaxed), count_.load(std::memory_order_relaxed)};
}

}  // namespace melvark::platform
