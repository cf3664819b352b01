// Look-ahead note preparation: announced note-ons are prepared by worker threads before their
// frame comes, so the sound thread only takes the result.
//
// Announcements live in a fixed set of `synth::kMaxAnnounced` entries, queued oldest first in a
// ring of entry indices; an announcement takes the entry freed last, so only as many entries as
// are ever pending at once hold a note's storage. Only the sound thread moves the queue and the
// free list. No lock is shared with the workers: each entry has
// one atomic tag, a ticket (unique per announcement) and a state, and whoever moves the tag to a
// state owns what that state grants:
//
//   kEmpty --announce--> kWriting --announce--> kQueued --worker--> kTaken --worker--> kFilling
//   --worker--> kReady --take or drop--> kEmpty
//
// The sound thread writes a request only in kWriting; a worker reads it before claiming it with
// a compare-and-swap from kQueued, so a request that changed under it is never claimed. A worker
// moves its result into the entry only after a compare-and-swap from its own ticket's kTaken, so
// a dropped or reused entry keeps its new request. Notes move by swapping: a worker swaps its
// result into the entry (taking back whatever storage the entry held, which it reuses for its next
// note), and the sound thread swaps the entry's note with its own last one. So the sound thread
// neither allocates, nor frees, nor waits on a lock for a prepared note; waiting for a note still
// being prepared is a bounded poll of its tag.
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "melvark-core/base/fatal.h"
#include "melvark-core/platform/address_wait.h"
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
    for (std::size_t i = 0; i < kRing; ++i) free_[i] = static_cast<uint16_t>(kRing - 1 - i);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.push_back(start_thread([this] { work(); }));
    }
  }

  ~Ahead() {
    stop_.store(true, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    platform::wake_all(wake_);
    for (std::thread& t : workers_) t.join();
  }

  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // The number the next announcement gets when the engine has applied `notes` note-ons.
  uint64_t next_number(uint64_t notes) const { return std::max(notes, next_); }

  // False when the ring is full, or when a worker is still moving a dropped result into every
  // free entry (or began to just now). A refused announcement still uses up its number: its note-on is
  // still coming, and the announcements after it must keep the numbers of their own note-ons.
  bool announce(uint8_t key, uint8_t velocity, bool soft, uint64_t number) {
    next_ = number + 1;
    if (count_ >= kRing) return false;
    // The entry freed last, unless a worker is still moving a dropped result into it.
    const std::size_t top = kRing - count_ - 1;
    for (std::size_t k = top + 1; k-- > 0;) {
      if (state_of(ring_[free_[k]].tag.load(std::memory_order_acquire)) != kFilling) {
        std::swap(free_[k], free_[top]);
        break;
      }
    }
    const uint16_t index = free_[top];
    Entry& e = ring_[index];
    uint64_t tag = e.tag.load(std::memory_order_acquire);
    if (state_of(tag) == kFilling) return false;
    const uint64_t ticket = ++tickets_;
    if (!e.tag.compare_exchange_strong(tag, tag_of(ticket, kWriting), std::memory_order_acq_rel)) {
      return false;  // a worker began filling it just now
    }
    e.request.store(key | uint32_t{velocity} << 8 | uint32_t{soft} << 16,
                    std::memory_order_relaxed);
    e.number.store(number, std::memory_order_relaxed);
    e.tag.store(tag_of(ticket, kQueued), std::memory_order_release);
    queue_[(head_ + count_) % kRing] = index;
    ++count_;
    wake_.fetch_add(1, std::memory_order_release);
    platform::wake_one(wake_);
    return true;
  }

  // The prepared note of note-on `number` into `out` (whose previous content goes back to the
  // workers), waiting at most `kAheadWaitS` for a note a worker is preparing.
  bool take(uint8_t key, uint8_t velocity, bool soft, uint64_t number, PreparedNote& out) {
    if (count_ == 0) return false;
    while (count_ > 0 && number_of(ring_[queue_[head_]]) < number) pop();
    if (count_ == 0) return false;
    Entry& e = ring_[queue_[head_]];
    const uint32_t request = e.request.load(std::memory_order_relaxed);
    if (request != (key | uint32_t{velocity} << 8 | uint32_t{soft} << 16) ||
        number_of(e) != number) {
      return false;
    }
    uint64_t tag = e.tag.load(std::memory_order_acquire);
    // No worker has started it: waiting could only add to the time of computing it here.
    if (state_of(tag) == kQueued) {
      pop();
      return false;
    }
    if (state_of(tag) != kReady) {
      const auto deadline =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(synth::kAheadWaitS));
      for (int spin = 0; state_of(tag) != kReady; ++spin) {
        if (Clock::now() >= deadline) break;
        if (spin < 64) {
          _mm_pause();
        } else {
          std::this_thread::yield();
        }
        tag = e.tag.load(std::memory_order_acquire);
      }
    }
    const bool ready = state_of(tag) == kReady;
    if (ready) std::swap(e.note, out);
    pop();
    return ready;
  }

  void forget() {
    while (count_ > 0) pop();
    next_ = 0;
  }

  uint64_t take_worker_ns() { return worker_ns_.exchange(0, std::memory_order_relaxed); }

  std::size_t ready() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const uint64_t tag = ring_[queue_[(head_ + i) % kRing]].tag.load(std::memory_order_acquire);
      n += state_of(tag) == kReady ? 1 : 0;
    }
    return n;
  }

 private:
  static constexpr std::size_t kRing = synth::kMaxAnnounced;

  // The low three bits of a tag; the ticket is above them.
  enum State : uint64_t {
    kEmpty = 0,    // not announced (any note it holds is storage to be freed)
    kWriting = 1,  // the sound thread is writing a request
    kQueued = 2,   // announced, waiting for a worker
    kTaken = 3,    // a worker is preparing it
    kFilling = 4,  // a worker is moving its result in
    kReady = 5,    // prepared
  };
  static uint64_t tag_of(uint64_t ticket, State state) { return ticket << 3 | state; }
  static uint64_t ticket_of(uint64_t tag) { return tag >> 3; }
  static State state_of(uint64_t tag) { return static_cast<State>(tag & 7); }

  struct Entry {
    std::atomic<uint64_t> tag{0};
    std::atomic<uint32_t> request{0};  // key, velocity << 8, soft << 16
    std::atomic<uint64_t> number{0};
    PreparedNote note;
  };
  static uint64_t number_of(const Entry& e) { return e.number.load(std::memory_order_relaxed); }

  struct Claimed {
    Entry* entry = nullptr;
    uint64_t ticket = 0;
    uint32_t request = 0;
    uint64_t number = 0;
  };

  // Drops the oldest announcement. One that a worker is preparing or has prepared goes back to
  // kEmpty; one being filled is left to its worker, who makes it kReady outside the ring's range.
  void pop() {
    const uint16_t index = queue_[head_];
    Entry& e = ring_[index];
    uint64_t tag = e.tag.load(std::memory_order_acquire);
    while (state_of(tag) != kFilling && state_of(tag) != kEmpty &&
           !e.tag.compare_exchange_weak(tag, tag_of(ticket_of(tag), kEmpty),
                                        std::memory_order_acq_rel)) {
    }
    head_ = (head_ + 1) % kRing;
    --count_;
    free_[kRing - count_ - 1] = index;
  }

  // The oldest queued announcement, claimed for this worker; false when none is queued.
  bool claim(Claimed& out) {
    for (;;) {
      Entry* oldest = nullptr;
      uint64_t oldest_tag = 0;
      for (Entry& e : ring_) {
        const uint64_t tag = e.tag.load(std::memory_order_acquire);
        if (state_of(tag) == kQueued && (!oldest || ticket_of(tag) < ticket_of(oldest_tag))) {
          oldest = &e;
          oldest_tag = tag;
        }
      }
      if (oldest == nullptr) return false;
      // Read before the claim: the claim succeeds only if the request has not changed since.
      const uint32_t request = oldest->request.load(std::memory_order_relaxed);
      const uint64_t number = number_of(*oldest);
      const uint64_t ticket = ticket_of(oldest_tag);
      if (oldest->tag.compare_exchange_strong(oldest_tag, tag_of(ticket, kTaken),
                                              std::memory_order_acq_rel)) {
        out = {oldest, ticket, request, number};
        return true;
      }
    }
  }

  void work() {
    run_sound_thread_start();
    PreparedNote note;
    for (;;) {
      const uint32_t seen = wake_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire)) return;
      Claimed c;
      if (!claim(c)) {
        platform::wait_while_equal(wake_, seen, std::memory_order_acquire);
        continue;
      }
      const auto key = static_cast<uint8_t>(c.request & 0xFF);
      const auto velocity = static_cast<uint8_t>(c.request >> 8 & 0xFF);
      const bool soft = (c.request >> 16 & 1) != 0;

      const bool measure = measuring();
      const auto t0 = measure ? Clock::now() : Clock::time_point{};
      {
        // The sound thread prepares under the same floating-point mode, so both give the same bits.
        const DenormalsOff denormals_off;
        prepare_note(*context_, key, velocity, soft, c.number, note);
      }
      if (measure) {
        const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
        worker_ns_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)),
                             std::memory_order_relaxed);
      }

      uint64_t expected = tag_of(c.ticket, kTaken);
      if (c.entry->tag.compare_exchange_strong(expected, tag_of(c.ticket, kFilling),
                                               std::memory_order_acq_rel)) {
        std::swap(c.entry->note, note);
        c.entry->tag.store(tag_of(c.ticket, kReady), std::memory_order_release);
      }
      // `note` now holds the entry's old storage (or an unused result): the next note is built
      // into it, so a busy worker neither allocates nor faults in fresh pages for every note.
    }
  }

  std::shared_ptr<const NoteContext> context_;
  std::array<Entry, kRing> ring_{};
  // The sound thread's own: the pending entries from queue_[head_] on, oldest first, and the
  // free ones in free_[0, kRing - count_), the one freed last at the end.
  std::array<uint16_t, kRing> queue_{};
  std::array<uint16_t, kRing> free_{};
  // The sound thread's own: the ring's extent and the last ticket given out.
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  uint64_t tickets_ = 0;
  uint64_t next_ = 0;  // one past the number of the latest announcement
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> stop_{false};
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

void SynthEngine::set_ahead_workers(std::size_t workers) {
  ahead_.reset();  // joins the old workers first
  ahead_.reset(new Ahead(context_, std::max<std::size_t>(workers, 1)));
}

bool SynthEngine::take_prepared(uint8_t key, uint8_t velocity, bool soft, uint64_t number) {
  return ahead_->take(key, velocity, soft, number, taken_);
}

uint64_t SynthEngine::take_helper_ns() { return ahead_->take_worker_ns(); }

}  // namespace melvark
