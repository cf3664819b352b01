#include "melvark/live/output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "melvark-core/cast.h"

namespace melvark {

Pull::Pull(std::shared_ptr<SampleRing> ring, std::shared_ptr<Stats> stats,
           std::shared_ptr<Clock> clock, std::shared_ptr<WakeSignal> wake)
    : ring_(std::move(ring)),
      stats_(std::move(stats)),
      clock_(std::move(clock)),
      wake_(std::move(wake)),
      step_(static_cast<float>(1.0 / (0.005 * clock_->rate))) {}

void Pull::note_dropout(uint64_t position) {
  std::unique_lock lock(stats_->dropouts_lock, std::try_to_lock);
  if (lock.owns_lock() &&
      stats_->dropouts.size() < std::min(stats_->dropouts.capacity(), Stats::kDropoutCapacity)) {
    stats_->dropouts.push_back(position);
  }
}

void Pull::operator()(std::span<float> buffer, std::size_t channels) {
  channels = std::max<std::size_t>(channels, 1);
  const std::size_t g = buffer.size() / channels;
  if (stats_->callbacks.fetch_add(1, std::memory_order_relaxed) >= 2) {
    raise_to(stats_->largest_block, uint64_t{g});
  }
  const float target = stats_->mute.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
  if (play_asleep(buffer, g)) return;
  const std::size_t m = std::min(g, ring_->available() / 2);

  std::size_t frame = 0;
  float loudest = 0;
  while (frame < m) {
    const std::size_t chunk = std::min(m - frame, pair_.size() / 2);
    ring_->read({pair_.data(), 2 * chunk});
    for (std::size_t i = 0; i < chunk; ++i, ++frame) {
      loudest = std::max({loudest, std::abs(pair_[2 * i]), std::abs(pair_[2 * i + 1])});
      gain_ = gain_ < target ? std::min(target, gain_ + step_) : std::max(target, gain_ - step_);
      float* out = &buffer[frame * channels];
      out[0] = pair_[2 * i] * gain_;
      if (channels >= 2) out[1] = pair_[2 * i + 1] * gain_;
      std::fill(out + std::min<std::size_t>(channels, 2), out + channels, 0.0f);
    }
  }
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(m * channels), buffer.end(), 0.0f);

  const uint64_t asked_before = stats_->frames.fetch_add(g, std::memory_order_relaxed);
  // Once the renderer runs, the clock keeps the device's time: the frames played as silence
  // count too, and the renderer skips as many, so an underrun costs the notes due in it and
  // no later ones. Before, the clock waits for the first rendered frames. Silence the device
  // played on its own since the last pull counts the same way, where it was heard.
  const bool counting = stats_->counting.load(std::memory_order_relaxed);
  // A gap is a dropout only where sound was due: the ring held sound on either side of it, or
  // the renderer was not at rest. A sound server that runs dry while the player gives only
  // silence is heard by nobody; it is kept apart for the report.
  const bool heard_now = loudest > kHeardLevel;
  const bool due = heard_now || heard_ || !wake_->resting.load(std::memory_order_relaxed);
  heard_ = heard_now;
  uint64_t advance = m;
  const uint64_t gaps = gap_count_.exchange(0, std::memory_order_acquire);
  const uint64_t gap = gap_frames_.exchange(0, std::memory_order_relaxed);
  if (counting && (gaps > 0 || gap > 0)) {
    advance += gap;
    clock_->skipped.fetch_add(gap, std::memory_order_release);
    if (due) {
      stats_->silent_frames.fetch_add(gap, std::memory_order_relaxed);
      stats_->underruns.fetch_add(gaps, std::memory_order_relaxed);
      note_dropout(asked_before);
    } else {
      stats_->quiet_gap_frames.fetch_add(gap, std::memory_order_relaxed);
      stats_->quiet_gaps.fetch_add(gaps, std::memory_order_relaxed);
    }
  }
  if (m < g && counting) {
    advance += g - m;
    clock_->skipped.fetch_add(g - m, std::memory_order_release);
    // A listener hears one hole however many device buffers it spans: a pull that finds the
    // ring still empty after one that ran short goes on with the same hole.
    const bool same_hole = short_ && m == 0;
    if (short_due_ || (!same_hole && due)) {
      stats_->silent_frames.fetch_add(g - m, std::memory_order_relaxed);
      if (!same_hole) {
        stats_->underruns.fetch_add(1, std::memory_order_relaxed);
        note_dropout(asked_before + gap + m);
      }
      short_due_ = true;
    } else {
      stats_->quiet_gap_frames.fetch_add(g - m, std::memory_order_relaxed);
      if (!same_hole) stats_->quiet_gaps.fetch_add(1, std::memory_order_relaxed);
    }
  }
  short_ = counting && m < g;
  if (!short_) short_due_ = false;

  if (tap_) {
    // Stereo read back from the buffer just written: a one-channel device gives its one
    // channel twice. Whole frames only, so the tap stays interleaved.
    std::size_t n = std::min(tap_->free() & ~std::size_t{1}, 2 * g);
    for (std::size_t k = 0; k < n;) {
      const std::size_t chunk = std::min(n - k, pair_.size());
      for (std::size_t i = 0; i < chunk; ++i, ++k) {
        pair_[i] = buffer[(k / 2) * channels + std::min(channels - 1, k % 2)];
      }
      tap_->write({pair_.data(), chunk});
    }
  }

  const uint64_t total = clock_->frames.fetch_add(advance, std::memory_order_acq_rel) + advance;
  clock_->mark(total, std::chrono::steady_clock::now());
  wake_->cv.notify_one();
}

bool Pull::play_asleep(std::span<float> buffer, std::size_t frames) {
  // The device's own gaps meanwhile are silence in silence too; the timeline follows them.
  const uint64_t gaps = gap_count_.load(std::memory_order_acquire);
  const uint64_t gap = gap_frames_.load(std::memory_order_relaxed);
  const uint64_t played = frames + gap;
  uint64_t word = wake_->asleep.load(std::memory_order_acquire);
  do {
    if ((word & WakeSignal::kAsleep) == 0) return false;
  } while (!wake_->asleep.compare_exchange_weak(word, word + played, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
  // Taken only once the renderer is known asleep: awake, it counts them as ever.
  if (gaps > 0 || gap > 0) {
    gap_count_.fetch_sub(gaps, std::memory_order_relaxed);
    gap_frames_.fetch_sub(gap, std::memory_order_relaxed);
    stats_->quiet_gaps.fetch_add(gaps, std::memory_order_relaxed);
    stats_->quiet_gap_frames.fetch_add(gap, std::memory_order_relaxed);
  }
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  gain_ = stats_->mute.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
  heard_ = false;
  short_ = short_due_ = false;
  stats_->frames.fetch_add(frames, std::memory_order_relaxed);
  if (tap_) {
    std::fill_n(pair_.begin(), std::min(pair_.size(), 2 * frames), 0.0f);
    for (std::size_t n = std::min(tap_->free() & ~std::size_t{1}, 2 * frames); n > 0;) {
      const std::size_t chunk = std::min(n, pair_.size());
      tap_->write({pair_.data(), chunk});
      n -= chunk;
    }
  }
  const uint64_t total = clock_->frames.fetch_add(played, std::memory_order_acq_rel) + played;
  clock_->mark(total, std::chrono::steady_clock::now());
  return true;
}

bool Pull::rest(const std::atomic<bool>& stop) {
  const uint32_t seen = wake_->bell->rings();
  // Read after the bell: a stop rung before it is seen here, one rung after it ends the wait.
  if (stop.load(std::memory_order_acquire)) return false;
  if (wake_->quiet.load(std::memory_order_acquire) != uint64_t{seen} + 1) return false;
  wake_->parked.store(true, std::memory_order_release);
  wake_->bell->wait(seen);

  const auto now = std::chrono::steady_clock::now();
  const uint64_t live = clock_->live(now);
  const uint64_t before = clock_->frames.load(std::memory_order_relaxed);
  const uint64_t slept = live > before ? live - before : 0;
  stats_->frames.fetch_add(slept, std::memory_order_relaxed);
  clock_->skipped.fetch_add(slept, std::memory_order_release);  // before `frames`, as in a pull
  clock_->mark(clock_->frames.fetch_add(slept, std::memory_order_acq_rel) + slept, now);
  // The render-ahead thread looks at `parked` under the lock before it waits, so this wakes it.
  wake_->parked.store(false, std::memory_order_release);
  { std::lock_guard lock(wake_->mutex); }
  wake_->cv.notify_all();
  return true;
}

}  // namespace melvark
