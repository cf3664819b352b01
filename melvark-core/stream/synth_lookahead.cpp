// Look-ahead note preparation: announced note-ons are prepared by worker threads before their
// frame comes, so the sound thread only takes the result.
//
// Announcements live in a fixed ring of `synth::kMaxAnnounced` entries, oldest first, guarded by
// one mutex that nobody holds while computing. Each entry carries its request, its state and, once
// a worker has filled it, the prepared note. Notes move by swapping: a worker swaps its result
// into the entry (taking back whatever storage the entry held, which it frees on its own thread),
// and the sound thread swaps the entry's note with its own last one. So the sound thread neither
// allocates nor frees for a prepared note.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "melvark-core/stream/sound_thread.h"
#include "melvark-core/stream/synth.h"

namespace melvark {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

class Ahead {
 public:
  Ahead(std::shared_ptr<const NoteContext> context, std::size_t workers)
      : context_(std::move(context)) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
      }
    }
  }

  ~Ahead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // The number the next announcement gets when the engine has applied `notes` note-ons.
  uint64_t next_number(uint64_t notes) const {
    if (count_ == 0) return notes;
    return std::max(notes, ring_[(head_ + count_ - 1) % kRing].number + 1);
  }

  // False when the ring is full.
  bool announce(uint8_t key, uint8_t velocity, bool soft, uint64_t number) {
    {
      std::lock_guard lock(mutex_);
      if (count_ >= kRing) return false;
      Entry& e = ring_[(head_ + count_) % kRing];
      e.key = key;
      e.velocity = velocity;
      e.soft = soft;
      e.number = number;
      e.generation = generation_;
      e.state = State::kQueued;
      ++count_;
    }
    work_ready_.notify_one();
    return true;
  }

  // The prepared note of note-on `number` into `out` (whose previous content goes back to the
  // workers), waiting at most `kAheadWaitS` for a note a worker is preparing.
  bool take(uint8_t key, uint8_t velocity, bool soft, uint64_t number, PreparedNote& out) {
    // Only this thread changes the ring's extent, so an empty ring needs no lock.
    if (count_ == 0) return false;
    std::unique_lock lock(mutex_);
    while (count_ > 0 && ring_[head_].number < number) pop();
    if (count_ == 0) return false;
    Entry& e = ring_[head_];
    if (e.key != key || e.velocity != velocity || e.number != number || e.soft != soft) {
      return false;
    }
    // No worker has started it: waiting could only add to the time of computing it here.
    if (e.state == State::kQueued) {
      pop();
      return false;
    }
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(synth::kAheadWaitS));
    note_ready_.wait_until(lock, deadline, [&] { return e.state == State::kReady; });
    const bool ready = e.state == State::kReady;
    if (ready) std::swap(e.note, out);
    pop();
    return ready;
  }

  void forget() {
    std::lock_guard lock(mutex_);
    while (count_ > 0) pop();
    ++generation_;
  }

  uint64_t take_worker_ns() { return worker_ns_.exchange(0, std::memory_order_relaxed); }

  std::size_t ready() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      n += ring_[(head_ + i) % kRing].state == State::kReady ? 1 : 0;
    }
    return n;
  }

 private:
  static constexpr std::size_t kRing = synth::kMaxAnnounced;

  enum class State : uint8_t {
    kEmpty,   // not announced (any note it holds is storage to be freed)
    kQueued,  // announced, waiting for a worker
    kTaken,   // a worker is preparing it
    kReady,   // prepared
  };

  struct Entry {
    uint8_t key = 0;
    uint8_t velocity = 0;
    bool soft = false;
    uint64_t number = 0;
    uint64_t generation = 0;
    State state = State::kEmpty;
    PreparedNote note;
  };

  // Drops the oldest announcement; a worker still preparing it will find it gone.
  void pop() {
    ring_[head_].state = State::kEmpty;
    head_ = (head_ + 1) % kRing;
    --count_;
  }

  std::size_t queued() const {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t at = (head_ + i) % kRing;
      if (ring_[at].state == State::kQueued) return at;
    }
    return kRing;
  }

  void work() {
    run_sound_thread_start();
    PreparedNote note;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return stop_ || queued() < kRing; });
      if (stop_) return;
      Entry& e = ring_[queued()];
      e.state = State::kTaken;
      const uint8_t key = e.key, velocity = e.velocity;
      const bool soft = e.soft;
      const uint64_t number = e.number, generation = e.generation;
      lock.unlock();

      const bool measure = measuring();
      const auto t0 = measure ? Clock::now() : Clock::time_point{};
      {
        // The sound thread prepares under the same floating-point mode, so both give the same bits.
        const DenormalsOff denormals_off;
        prepare_note(*context_, key, velocity, soft, number, note);
      }
      if (measure) {
        const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
        worker_ns_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)),
                             std::memory_order_relaxed);
      }

      lock.lock();
      if (e.state == State::kTaken && e.number == number && e.generation == generation) {
        std::swap(e.note, note);
        e.state = State::kReady;
        note_ready_.notify_all();
      }
      // `note` now holds the entry's old storage (or an unused result): free it unlocked.
      lock.unlock();
      note = PreparedNote{};
      lock.lock();
    }
  }

  std::shared_ptr<const NoteContext> context_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable note_ready_;
  std::array<Entry, kRing> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::atomic<uint64_t> worker_ns_{0};
  std::vector<std::thread> workers_;
};

void AheadDeleter::operator()(Ahead* ahead) const { delete ahead; }

// ---- Engine side ----------------------------------------------------------------------------------

// Dropping the look-ahead stops its workers and joins them.
SynthEngine::~SynthEngine() = default;

void SynthEngine::prefetch(uint8_t key, uint8_t velocity) {
  // Keys outside the piano never become notes.
  if (key < 21 || key > 108) return;
  const uint64_t number = ahead_->next_number(notes_);
  ahead_->announce(key, velocity, dampers_.soft, number);
}

void SynthEngine::forget_announced() { ahead_->forget(); }

std::size_t SynthEngine::prepared_ahead() const { return ahead_->ready(); }

void SynthEngine::start_ahead() {
  ahead_.reset(new Ahead(context_, synth::kAheadWorkers));
}

bool SynthEngine::take_prepared(uint8_t key, uint8_t velocity, bool soft, uint64_t number) {
  return ahead_->take(key, velocity, soft, number, taken_);
}

uint64_t SynthEngine::take_helper_ns() { return ahead_->take_worker_ns(); }

}  // namespace melvark
