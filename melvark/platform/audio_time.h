// The time that audio outputs and their keepers sleep and measure by. Real outputs use the
// steady clock; tests hand a `ManualTime` to the fake device, so that keepers, device threads
// and the gaps they measure run on one virtual timeline that the test moves, step by step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace melvark::platform {

using Nanos = std::chrono::nanoseconds;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Time since an arbitrary, fixed epoch.
  virtual Nanos now() = 0;
  // Sleeps until `t`, or less once `stop` is set and `poke` was called after setting it.
  virtual void sleep_until(Nanos t, const std::atomic<bool>& stop) = 0;
  void sleep_for(Nanos d, const std::atomic<bool>& stop) { sleep_until(now() + d, stop); }
  // As `sleep_until`, but on the steady clock in one nap, so that a stop set meanwhile is seen
  // only at `t`: for a sleeper whose owner can wait that long to stop it, and that would
  // otherwise wake many times for nothing. A virtual clock still ends it at a stop.
  virtual void nap_until(Nanos t, const std::atomic<bool>& stop) { sleep_until(t, stop); }
  void nap_for(Nanos d, const std::atomic<bool>& stop) { nap_until(now() + d, stop); }
  // Makes sleepers look at their stop flags.
  virtual void poke() {}
  // Every thread that sleeps on this source is announced by its creator before it starts and
  // says goodbye as its last act, so a virtual clock knows when all of them are asleep.
  virtual void thread_starts() {}
  virtual void thread_ends() {}
};

// The steady clock; the thread calls do nothing.
TimeSource& real_time();

// A virtual clock. Time moves only in `advance_to`, which wakes the sleepers in deadline order
// and waits, at each deadline, until every announced thread sleeps again or has ended: between
// two deadlines nothing that sleeps on this clock runs.
class ManualTime final : public TimeSource {
 public:
  Nanos now() override;
  void sleep_until(Nanos t, const std::atomic<bool>& stop) override;
  void poke() override;
  void thread_starts() override;
  void thread_ends() override;

  void advance_to(Nanos t);
  void advance(Nanos d);
  // Announced threads that have not ended.
  std::size_t threads();

 private:
  void wait_quiet(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  Nanos now_{0};
  std::size_t running_ = 0;   // announced threads not asleep
  std::size_t threads_ = 0;   // announced threads not ended
  std::multimap<Nanos, bool*> sleepers_;  // deadline → the sleeper's wake flag
};

// Silence a device played for want of our sound, told from what it says it has played against
// the clock: frames written less those still queued should advance as fast as time does, so
// their shortfall holds still while the device plays in step and rises by the length of each
// stretch of silence. Around a hole a sound server's report of its queue is not to be trusted
// for a while (stale, interpolated past what it was given, clamped at nothing queued), and it
// may seem to run far behind and catch up again; so only settled levels count: the shortfall
// has settled once it has stayed within 3 ms of its recent level for `settle`. A stretch of
// silence is a settled level 3 ms or more above the last one, its length the difference; a
// transient report never counts and never hides a later hole. Smaller moves of the settled
// level (slow drift between the device's clock and ours, a report that wobbles) move it without
// a gap, so shorter holes go untold. Before the shortfall first settles there is no hole to hear:
// the device is starting.
// Holes closer together than `settle` give one settled rise of their summed length; they are
// still told apart when the device, fed now and then, says it has nothing queued again with
// more than a period of silence since the last time: each such run dry is one more hole.
// A device that was stopped and restarted (ran dry and was mended) is a fresh stream, and each
// restart after it ran again is one more hole, however soon: a sound
// server plays it only after what it had already mixed ahead without it, which its report
// leaves out; that mix-ahead is what the device reported queued beyond its own buffer.
// One thread looks; any thread may read the totals.
class GapWatch {
 public:
  // `period` and `buffer` in frames, as the device was set up; 0 where unknown (no hole is then
  // told apart inside one settled rise, and a restart adds nothing).
  explicit GapWatch(double rate, Nanos settle = Nanos(0), uint64_t period = 0, uint64_t buffer = 0);

  // After a look at a running device at time `now`: `written` frames so far, `queued` of them
  // not yet played (negative counts as none).
  void look(uint64_t written, int64_t queued, Nanos now);
  // The device stopped (ran dry and was mended, or was suspended): the stretch it stopped for is
  // one gap, told at once, whatever its length; the next settled level gives its length.
  void restarted();

  struct Gaps {
    uint64_t frames = 0;  // total length
    uint64_t count = 0;   // stretches
  };
  Gaps gaps() const;

 private:
  const double rate_;
  const double least_;
  const Nanos settle_;
  const double period_;
  const double buffer_;
  double ahead_ = 0;      // queued beyond the buffer, as reported lately: the server's mix-ahead
  double peak_ = 0;       // the highest shortfall since the rise began
  uint64_t peak_written_ = 0;  // frames written when it was seen
  bool rising_ = false;   // `peak_` follows a rise (false: begin one at the next move)
  uint64_t dry_ = 0;      // runs dry told apart inside the rise not yet settled
  bool based_ = false;    // a level has settled once
  double base_ = 0;       // the last settled level
  double level_ = 0;      // the recent level, while it holds
  Nanos since_{0};        // when the recent level began to hold
  bool holding_ = false;  // `level_` is a level that holds (false: begin one at the next look)
  bool settled_ = false;  // the recent level has held for `settle_`
  bool open_ = false;     // a stretch told at a restart waits for its length
  bool ran_ = false;      // the device was looked at running since the last restart
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> count_{0};
};

}  // namespace melvark::platform
