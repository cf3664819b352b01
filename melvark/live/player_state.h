// The records a running player shares with the rest of the program: the sample clock every live
// event is stamped against, the play statistics and controls, and the velocity table. Each is
// held by shared pointer and freed by its last holder; every field is an atomic (or sits behind a
// mutex that the real-time side only ever tries).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "melvark-core/stream/engine.h"
#include "melvark/live/queues.h"

namespace melvark {

using SteadyTime = std::chrono::steady_clock::time_point;

// The player's sample clock. One writer: the pull (or the host side in host mode).
struct Clock {
  Clock(double rate, bool host) : start(std::chrono::steady_clock::now()), rate(rate), host(host) {}

  const SteadyTime start;
  std::atomic<uint64_t> frames{0};       // frames taken from the output ring (host: rendered)
  std::atomic<uint64_t> last_ns{0};      // from `start` to the end of the last pull
  std::atomic<uint64_t> last_frames{0};  // `frames` after the last pull
  // Frames the output played as silence because the ring ran dry, once underruns count, and
  // those the silent output slept through while nothing sounded; they are in `frames`, so the
  // clock keeps the device's time and an underrun's slip is not carried on. The render-ahead
  // thread moves its timeline on by as much.
  std::atomic<uint64_t> skipped{0};
  const double rate;
  const bool host;  // the clock moves only when the host renders
  mutable std::atomic<uint64_t> last_arrival{0};  // the latest time `arrival` gave

  // Records a pull that left `total` frames taken; `last_ns` goes first (see `live`).
  void mark(uint64_t total, SteadyTime now);
  // The live sample time at `now`: frames at the last pull plus the time since, in frames.
  uint64_t live(SteadyTime now) const;
  uint64_t live() const { return live(std::chrono::steady_clock::now()); }
  // The live time to stamp an event arriving now with: never earlier than a time stamped before,
  // from whichever thread, so that events keep their order of arrival when the clock steps back
  // at a late pull (a note-off must never overtake its note-on).
  uint64_t arrival(SteadyTime now) const;
  uint64_t arrival() const { return arrival(std::chrono::steady_clock::now()); }
  // Nanoseconds from `start` to `now`, 0 when `now` is earlier.
  uint64_t ns_since_start(SteadyTime now) const;
};

// The per-second statistics record the renderer hands over once a second.
struct Second {
  Parts parts;
  uint64_t gain_ns = 0;
  uint64_t most_engines = 0;
  uint64_t load_permille = 0;
  double seconds = 0;
  double busiest_load = 0;
  Parts busiest_parts;
  uint64_t busiest_frames = 0;
  float max_reduction = 0;  // dB
  bool measuring = false;
};

// Play statistics and controls. Maxima are raised by compare-and-swap; readers of the peaks and
// limiter maxima take them with `exchange(0)`.
struct Stats {
  static constexpr std::size_t kDropoutCapacity = 4096;

  Stats() { dropouts.reserve(kDropoutCapacity); }

  std::array<std::atomic<float>, 16> channel_levels{};  // dB, 0 = unity
  std::mutex dropouts_lock;                             // the pull only tries it
  std::vector<uint64_t> dropouts;                       // frame positions where underruns began
  std::atomic<uint64_t> voices{0};
  std::atomic<uint64_t> load{0};  // render time per audio time, per mille
  // Stretches of silence the listener heard for want of sound, once underruns count: pulls that
  // found the ring short, and gaps the device or its sound server played on its own.
  std::atomic<uint64_t> underruns{0};
  std::atomic<uint64_t> silent_frames{0};  // their total length
  // Stretches of silence played while there was only silence to give (nothing sounding, the
  // ring silent, the renderer at rest): not heard, so not underruns, but kept for the report.
  std::atomic<uint64_t> quiet_gaps{0};
  std::atomic<uint64_t> quiet_gap_frames{0};  // their total length
  std::atomic<uint64_t> late{0};  // events that sounded after their frame
  // Events refused because every place that could hold them was taken: those timed further
  // ahead than the schedule of later events had room for, or a present flood past the schedule.
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> fading{0};
  std::mutex second_lock;  // the renderer only tries it
  std::optional<Second> second;
  std::atomic<uint64_t> frames{0};     // frames the output asked for
  std::atomic<uint64_t> callbacks{0};  // pulls so far
  std::atomic<uint64_t> largest_block{0};
  std::atomic<uint64_t> rendered{0};
  std::atomic<uint64_t> captured{0};
  std::atomic<float> peak_left{0}, peak_right{0};
  std::atomic<float> volume{0};                     // dB; the output gain is 10^((6 + volume) / 20)
  std::atomic<float> limiting{0}, limiting_osc{0};  // largest limiter reduction in dB
  std::atomic<bool> counting{false};                // underruns count from now on
  std::atomic<bool> mute{false};
  std::atomic<uint8_t> record{0};  // 0 off, 1 armed, 2 recording

  // The device output, written by its keeper or output thread, so that a player that has gone
  // silent does not look healthy. `output_problem` is the last failed reopening's text (empty
  // while the device plays); the real-time side never touches it.
  std::atomic<uint8_t> output{0};          // an OutputState
  std::atomic<uint64_t> device_rate{0};    // Hz, when the device came back at another rate
  std::atomic<uint64_t> output_losses{0};  // streams lost while playing
  // A device that keeps a queue of its own beyond the lead (Windows' shared mode): the frames
  // it keeps now, the least it keeps, and the dropouts that made it keep more; 0 for others.
  std::atomic<uint64_t> device_queue{0};
  std::atomic<uint64_t> device_queue_target{0};
  std::atomic<uint64_t> device_queue_grown_by{0};
  std::mutex output_lock;
  std::string output_problem;
  void set_output_problem(std::string text);
  std::string output_problem_text();
};

enum class OutputState : uint8_t {
  Playing = 0,
  Away = 1,   // the device is gone: silence, and it is tried again every half second
  Moved = 2,  // the device is back at another rate: only a player at that rate plays again
};

// Raises `slot` to `value` when larger.
template <class T>
void raise_to(std::atomic<T>& slot, T value) {
  T seen = slot.load(std::memory_order_relaxed);
  while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The velocity table that MIDI input and the host side map note-on velocities through.
struct Velocities {
  Velocities() {
    for (std::size_t v = 0; v < table.size(); ++v) table[v].store(static_cast<uint8_t>(v));
  }
  std::array<std::atomic<uint8_t>, 128> table;
  // Bits 0-7 the mapped velocity of the last shaped note-on, 8-15 as played, 16-31 a count that
  // wraps at 65536. Stored whole.
  std::atomic<uint32_t> last{0};
  std::atomic<bool> all{false};

  // Maps a note-on velocity and records it in `last`.
  uint8_t shape(uint8_t played);
};

// The pull tells the render-ahead thread that room was made in the output ring. While nothing
// sounds, the silent output sleeps until an event or a command is sent, and the render-ahead
// thread until the silent output wakes again (see `Pull::rest`).
struct WakeSignal {
  std::mutex mutex;  // guards nothing: the condition variable needs one
  std::condition_variable cv;
  std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>();  // rung by events and commands
  // The bell's count + 1 when the renderer last found everything at rest, with the ring topped
  // up, having taken all that was sent before that count; 0 while it is not at rest.
  std::atomic<uint64_t> quiet{0};
  std::atomic<bool> parked{false};  // the silent output sleeps
  // The renderer was at rest when it last looked: nothing sounds and nothing is due, so a gap
  // in the output then is silence in silence.
  std::atomic<bool> resting{false};
  // The render-ahead thread sleeps until an event or a command is sent, once quiet with the
  // ring topped up, when the output cannot rest itself (a device keeps asking for sound). The
  // top bit says it sleeps; the rest counts the frames the output played meanwhile, as silence
  // that is the sound (the ring left as it is), for the renderer's timeline to follow. One word,
  // so the renderer, waking, takes the count and ends the sleep at once (`exchange(0)`): a pull
  // either played silence before that, counted, or plays the ring after it.
  static constexpr uint64_t kAsleep = uint64_t{1} << 63;
  std::atomic<uint64_t> asleep{0};
  std::atomic<bool> output_rests{false};  // the silent output sleeps by itself (`Pull::rest`)
};

}  // namespace melvark
