// The player's side of an audio output: the pull that every output drains the output ring
// through, and the interface an output implements. Devices (shared, exclusive, fakes for tests)
// implement `Output` and are opened through an `OutputBackend`; device.h chooses among them.
//
// Lifecycle of an output, in call order:
//   backend.rate()    the rate the device runs at (the engine is built for it)
//   backend.open()    starts the device; it calls the pull from its own thread, once per device
//                     buffer, and `open` returns once the output runs or has failed
//   ~Output           stops the device and joins every thread it started
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "melvark-core/result.h"
#include "melvark/live/player_state.h"
#include "melvark/live/queues.h"

namespace melvark {

// Numbered as they are stored and passed around.
enum class OutputMode : uint8_t { Shared = 0, Exclusive = 1, Silent = 2, Host = 3 };

// Takes samples from the output ring into a device buffer and keeps the `Clock`. Called by one
// output thread at a time; real-time safe: no allocation, no waiting (the dropout list is only
// tried), a fixed amount of work per frame.
class Pull {
 public:
  // A sample at or under this (about -100 dBFS) is silence: below any tail the engines let ring.
  static constexpr float kHeardLevel = 1e-5f;

  Pull(std::shared_ptr<SampleRing> ring, std::shared_ptr<Stats> stats, std::shared_ptr<Clock> clock,
       std::shared_ptr<WakeSignal> wake);

  // Fills all of `buffer` (interleaved, `channels` ≥ 1): the stereo pair on the first two
  // channels (a one-channel device gets the left), silence on the rest and for frames the ring
  // did not have. Mute ramps the output to silence over 5 ms. Once underruns count, the frames
  // played as silence move the clock too (`Clock::skipped`), so it keeps the device's time, and
  // each stretch of them where sound was due is one underrun, however many pulls it spans; one
  // in silence (the ring silent around it and the renderer at rest) is a quiet gap.
  void operator()(std::span<float> buffer, std::size_t channels);

  // Copies every buffer's stereo into `ring` as well, dropping what does not fit. Set before
  // the output starts.
  void tap(std::shared_ptr<SampleRing> ring) { tap_ = std::move(ring); }

  // The player's lead in frames and the shortest its mode allows, set before the output starts:
  // a device that queues sound of its own sizes its queue by them.
  void set_lead(uint64_t frames, double minimum_s) {
    lead_ = frames;
    lead_minimum_s_ = minimum_s;
  }
  uint64_t lead() const { return lead_; }
  double lead_minimum_s() const { return lead_minimum_s_; }
  double rate() const { return clock_->rate; }
  // Stereo frames rendered and waiting in the ring; any thread may ask.
  std::size_t ready_frames() const { return ring_->available() / 2; }
  // The render-ahead thread sleeps, nothing sounding: every pull plays silence until an event
  // or a command wakes it. Any thread may ask.
  bool resting() const {
    return (wake_->asleep.load(std::memory_order_relaxed) & WakeSignal::kAsleep) != 0;
  }

  // The device played `frames` of silence on its own, in `count` stretches (a sound server that
  // ran dry): any thread may tell it; the next pull counts them as underruns and moves the clock
  // on by them, as for frames the ring did not have.
  void device_gap(uint64_t frames, uint64_t count) {
    gap_frames_.fetch_add(frames, std::memory_order_relaxed);
    gap_count_.fetch_add(count, std::memory_order_release);
  }

  // The silent output's sleep while nothing sounds. When the renderer rests with the ring topped
  // up and nothing was sent since it looked, `rest` sleeps until an event or a command is sent
  // (or `end_rest` is called), then moves the clock on by the time slept, as if that silence had
  // been played and no underrun, and wakes the render-ahead thread, whose timeline follows. The
  // clock's `live` runs on wall time meanwhile, so events are stamped as usual. Answers whether
  // it slept; at once false when `stop` is set. One caller at a time: the output's thread.
  bool rest(const std::atomic<bool>& stop);
  // Ends a `rest` from another thread; call after setting its `stop`.
  void end_rest() { wake_->bell->ring(); }
  // Said by an output that calls `rest`: the render-ahead thread then waits for it to wake
  // instead of sleeping on its own. Said before the output's thread starts.
  void output_rests() { wake_->output_rests.store(true, std::memory_order_release); }

 private:
  // Notes where an underrun began, when the list is free and has room.
  void note_dropout(uint64_t position);
  // While the render-ahead thread sleeps (`WakeSignal::asleep`): plays silence and leaves the
  // ring as it is, so that the renderer, woken, has the ring's silence to play while it catches
  // up; the clock moves on and the frames are counted for the renderer's timeline. False when
  // it is awake.
  bool play_asleep(std::span<float> buffer, std::size_t frames);

  std::shared_ptr<SampleRing> ring_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<WakeSignal> wake_;
  float gain_ = 1.0f;
  float step_;                      // per frame: full to silence in 5 ms
  std::array<float, 2048> pair_{};  // stereo frames read from the ring
  std::shared_ptr<SampleRing> tap_;
  uint64_t lead_ = 0;
  double lead_minimum_s_ = 0;
  bool short_ = false;  // the last pull ended in silence for want of rendered frames
  bool short_due_ = false;  // and that hole was a dropout
  bool heard_ = false;  // the last pull played sound from the ring
  std::atomic<uint64_t> gap_frames_{0};
  std::atomic<uint64_t> gap_count_{0};
};

class Output {
 public:
  virtual ~Output() = default;  // stops the output and joins its threads
  // The device's name, as the player reports it.
  virtual const std::string& label() const = 0;
};

// A family of outputs (shared, exclusive, a fake).
struct OutputBackend {
  std::function<Result<double>()> rate;
  std::function<Result<std::unique_ptr<Output>>(std::shared_ptr<Pull>, double rate,
                                                std::shared_ptr<Stats>)>
      open;
};

// The thread of a device output: `worker.run(reply)` opens the device on the worker's own thread
// and answers its label (or why it failed) through `reply`, then plays until `worker.stop` is
// set. Starting waits for that answer; a worker that failed has ended and is joined.
template <class Worker>
Result<std::string> start_output_thread(Worker& worker) {
  std::promise<Result<std::string>> reply;
  std::future<Result<std::string>> answer = reply.get_future();
  worker.time.thread_starts();
  worker.thread = std::thread([&worker, reply = std::move(reply)]() mutable {
    worker.run(std::move(reply));
    worker.time.thread_ends();
  });
  Result<std::string> label = answer.get();
  if (!label) worker.thread.join();
  return label;
}

// Sets the worker's stop flag, wakes its waits and joins its thread.
template <class Worker>
void stop_output_thread(Worker& worker) {
  worker.stop.store(true, std::memory_order_release);
  worker.time.poke();
  worker.thread.join();
}

}  // namespace melvark
