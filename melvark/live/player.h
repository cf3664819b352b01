// The live player: runs one engine in real time against an output device, a plug-in host, or
// nothing (the silent output, which keeps real time on its own).
//
// Lifecycle, in call order:
//   output_rate(mode, host_rate)        the rate to build the engine for
//   Player::start(engine, delay, mode)  starts the reclaimer, the output and the render-ahead
//                                       thread; returns once the output runs and has settled
//                                       (at most 0.4 s)
//   while it runs, from any thread:     events->send({stamp(), channel, kind}), panic(),
//                                       layers(change), switch_engine(engine); read clock,
//                                       stats and keys->at(clock->live())
//   release_output()                    (window thread) lets the device go before another
//                                       player opens it; the player plays on, unheard
//   host mode, on the host's audio      lock_host(), then host().event(...) per host event and
//   thread:                             host().render(left, right) per host block
//   ~Player                             sets the stop flag, joins the render-ahead thread, stops
//                                       the output (joining its thread), then the reclaimer
//
// Between the render-ahead thread and the output lies the output ring (interleaved stereo). The
// renderer keeps it filled to the lead; the output drains it through the `Pull`, which also
// moves the `Clock` that every live event source stamps its events against.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/reclaim.h"
#include "melvark/live/device.h"
#include "melvark/live/host_render.h"
#include "melvark/live/key_take.h"
#include "melvark/live/keys.h"
#include "melvark/live/player_state.h"
#include "melvark/live/renderer.h"
#include "melvark/live/tap.h"

namespace melvark {

// The sample rate a mode runs at: the device's, 48000 for the silent output, the host's.
Result<double> output_rate(OutputMode mode, uint32_t host_rate);

// Sets the calling thread to the priority of engine workers; a refusal is ignored.
void raise_sound_thread();

// The shortest lead the mode allows, in seconds.
double lead_minimum_s(OutputMode mode, bool small_blocks);
// The lead in frames: max(delay, minimum) × rate, truncated; a lead longer than 10 s is cut to
// 10 s, since the ring holds it twice over.
uint64_t lead_frames(double delay_s, double minimum_s, double rate);

// The lead once the device's block size is known: a device that takes blocks larger than 10 ms
// needs the lead raised by the excess, by at most 8192 frames.
struct Lead {
  uint64_t frames = 0;
  std::optional<std::pair<uint64_t, uint64_t>> raised;  // (largest block, lead before)
};
Lead raise_lead(uint64_t lead, double minimum_s, double rate, uint64_t largest_block);

class Player {
 public:
  // `backend` replaces the mode's own output (fakes in tests, devices from other modules).
  static Result<std::unique_ptr<Player>> start(std::unique_ptr<Engine> engine, double delay_s,
                                               OutputMode mode, uint32_t host_rate,
                                               const OutputBackend* backend = nullptr);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Sends a one-shot change to the newest engine's layer mix (dropped when it has none, or when
  // the player has stopped).
  void layers(LayerChange change);
  void panic();
  // Cross-fades to `engine` (whole-block engines are wrapped here, off the sound thread).
  void switch_engine(std::unique_ptr<Engine> engine);
  // Lets the shared or exclusive device go while the player stays, so that a successor can open
  // it (exclusive mode takes the card alone). The device's output stops and its thread is joined
  // before a silent output takes over the same pull, so no device callback runs on a freed
  // output, the render-ahead thread keeps rendering and commands, and the clock keeps time.
  // Nothing happens in the silent and host modes, or once released. Not for the sound thread.
  void release_output();
  bool output_released() const { return released_; }
  // Why the device output is silent while the player runs (the device went away, or came back
  // at another rate); empty while it plays.
  std::string status() const { return stats->output_problem_text(); }
  // The time to stamp an event with that should sound as soon as the delay allows.
  uint64_t stamp() const { return clock->arrival() + delay; }
  // Brings the clock up to now when the silent output sleeps while nothing sounds (it moves the
  // clock on only as it wakes): for a reader of the time played, such as a status line or a
  // length to stop at. Waits at most 50 ms. Not for the sound thread.
  void catch_up();

  // Host mode only: the host side, used under its lock.
  std::unique_lock<std::mutex> lock_host() { return std::unique_lock(host_lock_); }
  HostRender& host() { return *host_; }
  bool has_host() const { return host_ != nullptr; }

  // Shared records, read and used by the rest of the program.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<Keys> keys;
  std::string device;  // label of the output
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<CommandChannel> cmds;
  std::shared_ptr<Velocities> velocities;
  std::shared_ptr<KeyTake> take;          // the keyboard take, not recording at start
  std::shared_ptr<RecordLink> records;    // the take writer attaches a `RecordReader` here
  uint64_t delay = 0;  // frames every live event source adds to the live sample time
  std::optional<std::pair<uint64_t, uint64_t>> raised;
  bool small_blocks = false;
  OutputMode mode = OutputMode::Silent;

 private:
  Player() = default;

  std::unique_ptr<Reclaimer> reclaimer_;  // outlives everything that retires into it
  std::atomic<bool> stop_{false};
  std::shared_ptr<WakeSignal> wake_;
  std::thread render_thread_;
  std::shared_ptr<Pull> pull_;  // kept for the silent output that follows a release
  std::unique_ptr<Output> output_;
  bool released_ = false;
  std::unique_ptr<Tap> tap_;  // after the output: it is joined once the output has stopped
  std::mutex host_lock_;
  std::unique_ptr<HostRender> host_;
};

}  // namespace melvark
