// The block renderer: owns the sounding engines of a live player and turns timed events into
// finished stereo blocks.
//
// Per block, in call order (the render-ahead thread, or the host side in host mode):
//   take      apply waiting commands (engine switch, panic, record, layer change), then move
//             waiting events into the schedule;
//   render    hand due events to the engines at their exact frames, render every engine, mix
//             the newest with those fading out, retire silent ones, gain and limit;
//   done      count the block, publish statistics (and once a second a `Second` record).
//
// Timing: an event sounds at its frame, or at the next block's start when that frame has passed
// (counted in `Stats::late`, the tolerance being nothing: any frame late counts). An engine with a
// latency (`Engine::latency`, a piano rendering parts of its sound at low rates) sounds that many
// frames later still: live play simply plays later, and the host side reports it (`HostRender`).
// Events due within the lead and a second wait in the schedule; those timed further ahead wait
// apart and come forward as they fall due, so a flood of them never holds up what is played now;
// what finds no room is refused and counted (`Stats::refused`). When the output played silence for
// want of rendered frames, `skip` moves the timeline on by as much.
//
// Floods (live play only, see `bound_note_ons`): a note-on is the costly event (its note is
// prepared and a voice started), so only note-ons are rationed; everything else is cheap and
// passes in order with them. A block hands over at most its share of note-ons, and none more once
// handing them over has used a quarter of the block's time; at most `kOnsAhead` note-ons wait in
// the schedule (each one announced, so the engine prepares what comes next), the rest wait apart
// in order, and with them everything sent after them on their MIDI channel. While note-ons wait
// so (and for `kStaleS` after the flood's last refusal), one that could only sound more than
// `kStaleS` after its time is refused and counted (`Stats::refused`), and so is one that strikes
// a key again sooner than `kRestrikeS` after that key's last note-on on its channel (faster than
// any hand repeats a key; the key sounds already) or while that key's last note-on still waits
// (so a flood that strikes a few keys over and over holds a few places in the schedule, not all
// of them, and notes sent beside it find room), and blocks hand over no note-on while the engine
// owes time (`kFloodLoad`): the flood then drains as fast as it came. A channel whose note-ons
// were refused, held back or left for a later block lately is the flood's; a note-on of another
// channel passes the flood: it takes one of `kOnsBeside` more places, a block hands over up to
// `kOnsBeside` of them beyond its share and while the engine owes time, and it is never refused
// as too late; what is sent during and after the flood sounds on time. Each channel keeps its
// order: a block that leaves a note-on for the next one leaves everything after it on that
// channel too. Note-offs, pedals, controllers and levels are never dropped. A panic during a
// flood drops the flood's note-ons still waiting, as it drops those in the schedule.
//
// Engine switches: the previous newest engine holds its level for 2 s, then fades to silence
// over 4 s; with three or more fades, all but the two most recent are hurried to silence within
// 0.25 s. Note-ons go to the newest engine only; every other event to all of them, so a note
// begun before a switch is released on the engine that is fading.
//
// Rest: once the only engine reports itself idle, nothing waits in the schedule and a block of
// its output was exactly silent, the engine is not called again until an event or a command
// comes; the blocks are silence that still passes the gain, the limiter and the take recorder,
// so what is heard, captured and timed is as if the engine had rendered them. The render-ahead
// thread uses `resting` to sleep longer between the output's pulls.
//
// Real time: after construction nothing here allocates, locks (the `Second` hand-over only
// tries), or frees an engine or closure: those go to the `Reclaimer`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/reclaim.h"
#include "melvark/live/keys.h"
#include "melvark/live/player_state.h"
#include "melvark/live/queues.h"
#include "melvark/live/recorder.h"

namespace melvark {

// A live event as sources send it: sample time on the player's clock, MIDI channel 0..15.
struct LiveEvent {
  uint64_t time = 0;
  uint8_t channel = 0;
  EventKind kind;
};

// A one-shot change to the running layer mix; runs on the rendering thread between blocks.
using LayerChange = std::function<void(LayerMix&)>;

// A command to the renderer.
struct Cmd {
  enum class Kind : uint8_t { None, Engine, Panic, Record, Layers };

  // A cross-fade to `engine`, for a renderer that draws small pieces or whole blocks. A
  // whole-block engine bound for small pieces is wrapped in `InBlocks` here, on the sender's
  // thread, so the rendering thread never allocates one.
  static Cmd switch_to(std::unique_ptr<Engine> engine, bool small_blocks);
  static Cmd panic();
  static Cmd record(std::optional<double> auto_stop_s, bool arm);
  static Cmd change_layers(LayerChange change);

  Kind kind = Kind::None;
  std::unique_ptr<Engine> engine;        // Engine
  std::optional<double> auto_stop_s;     // Record
  bool arm = false;                      // Record
  std::unique_ptr<LayerChange> closure;  // Layers
};

// Sized so that senders never meet a full queue in use: 16384 events are seconds of the densest
// playing; commands come from people and the comparison tool, a few a second.
inline constexpr std::size_t kEventCapacity = 16384;
inline constexpr std::size_t kCommandCapacity = 256;

using EventChannel = Channel<LiveEvent>;
using CommandChannel = Channel<Cmd>;

// An event waiting for its frame; ordered by time, then by the order of scheduling.
struct Scheduled {
  uint64_t packed = 0;
  uint64_t time = 0;
  uint64_t sequence = 0;
  uint8_t channel = 0;
};

class Renderer {
 public:
  // Engines at once (the newest and those fading out). A switch beyond this drops the oldest
  // fading engine at once; with the hurry rule at most two fades run at normal pace anyway.
  static constexpr std::size_t kMaxEngines = 16;
  // Events due soon (within the lead and a second of now) waiting for their frames; waiting
  // events stay in the channel beyond this.
  static constexpr std::size_t kScheduleCapacity = 16384;
  // Events due later, kept apart so that a flood of them timed far ahead never holds up what is
  // due now; one that finds this full is refused and counted in `Stats::refused`.
  static constexpr std::size_t kLaterCapacity = 16384;
  // Later events move into the schedule as they come due only while it has this many free
  // places, which are kept for what arrives to sound at once.
  static constexpr std::size_t kKeptForNow = kScheduleCapacity / 4;
  // Bounded note-ons (see Floods above): waiting in the schedule at most (half the engine's
  // look-ahead, so every one is being prepared when it comes due); handed over per 128 frames
  // at most, and in any block at least, whatever the time they take.
  static constexpr std::size_t kOnsAhead = 64;
  // While another channel floods, places in the schedule beyond `kOnsAhead` for note-ons of a
  // channel clear of it, and how many of them a block hands over beyond the flood's share.
  static constexpr std::size_t kOnsBeside = 16;
  static constexpr std::size_t kOnsPer128 = 32;
  static constexpr std::size_t kOnsAlways = 1;
  // A note-on this late while a flood waits is refused rather than sounded.
  static constexpr double kStaleS = 0.1;
  // While a flood waits, a key struck again this soon on its channel is refused.
  static constexpr double kRestrikeS = 0.03;
  // While a flood waits (and for `kStaleS` after), every block's time past this share of its own
  // is owed, and no note-on is handed over while any is owed: a note-on that finds its note
  // unprepared prepares it on the rendering thread, and a flood of those would hold the output
  // dry however few a block takes. What is owed stops at `kMostOwedS`, so one long block (an
  // engine switch) does not hold note-ons back for long after it.
  static constexpr double kFloodLoad = 0.5;
  static constexpr double kMostOwedS = 0.01;
  // The engine load figure stops at ten times real time (per mille): beyond that it says only
  // that the engine is far behind.
  static constexpr uint64_t kMostLoad = 10000;

  struct Fade {
    uint64_t end = 0;     // frame at which the engine is silent
    uint64_t length = 0;  // frames of the fall to silence
  };

  // `reclaimer` frees engines and closures that leave; none frees them in place (tests).
  Renderer(std::unique_ptr<Engine> engine, std::shared_ptr<EventChannel> events,
           std::shared_ptr<CommandChannel> commands, double sample_rate,
           std::shared_ptr<Stats> stats, std::shared_ptr<Keys> keys, Recorder recorder,
           bool small_blocks, Reclaimer* reclaimer = nullptr);
  // Closes both channels; the engines still held are freed here.
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void take();
  void schedule(uint64_t time, uint8_t channel, uint64_t packed);
  // Events due within `frames` and a second of the present are scheduled at once; those due
  // further ahead wait apart (the player sets its lead; 0 until then).
  void set_lead(uint64_t frames);
  // Rations note-ons as told under Floods. Only for a renderer that plays ahead of a device: a
  // host's events must sound in the host's own block, so the host side leaves it off.
  void bound_note_ons(bool on) { bounded_ = on; }
  // The output played `frames` of silence that were never rendered (an underrun): the timeline
  // moves on by as much, so what was due meanwhile plays at once and counts as late, and what
  // follows sounds on time.
  void skip(uint64_t frames);
  // Renders frames `rendered()` .. `rendered() + len - 1` (1 ≤ len ≤ 1024) into the mix.
  void render(std::size_t len);
  void done(std::size_t len);

  std::span<const float> left(std::size_t len) const { return {mix_left_.data(), len}; }
  std::span<const float> right(std::size_t len) const { return {mix_right_.data(), len}; }

  uint64_t rendered() const { return rendered_; }
  // Nothing sounds and nothing is due: the engines are not being called (see Rest above).
  bool resting() const { return resting_; }
  double sample_rate() const { return rate_; }
  bool small_blocks() const { return small_blocks_; }
  std::size_t limiter_look() const { return limiter_.look(); }
  // The newest engine's latency (`Engine::latency`): its sound leaves it that many frames after
  // the events' frames, on top of the limiter's look-ahead.
  std::size_t engine_latency() const { return engines_.back()->latency(); }
  std::size_t engine_count() const { return engines_.size(); }
  Engine& engine(std::size_t k) { return *engines_[k]; }
  std::span<const Fade> fades() const { return fades_; }
  std::size_t scheduled() const { return scheduled_.size() + later_.size(); }
  Recorder& recorder() { return recorder_; }
  Stats& stats() { return *stats_; }

 private:
  // Objects leaving the rendering thread that the reclaimer could not take yet.
  template <class T>
  struct Parked {
    std::array<std::unique_ptr<T>, 32> slots;
  };
  template <class T>
  void let_go(std::unique_ptr<T> object, Parked<T>& parked);
  template <class T>
  void retry(Parked<T>& parked);

  void apply(Cmd& cmd);
  void switch_to(std::unique_ptr<Engine> engine);
  void panic();
  void deliver(const Scheduled& s);
  void admit(const Scheduled& s);
  // A received event into the schedule; false when it must wait in the channel (bounded).
  bool take_event(const LiveEvent& event);
  bool stale(const Scheduled& s) const;
  // A flood waits, or less than `kStaleS` ago its note-ons were refused or found a block's share
  // taken.
  bool flooding() const;
  // Less than `kStaleS` ago a note-on of this channel was refused, held back or left for a later
  // block by the flood's rules: the channel is the flood's.
  bool flooded(uint8_t channel) const;
  bool flooded_elsewhere(uint8_t channel) const;
  void bring_forward();
  void retire_engine(std::size_t k);
  float level_target() const;

  Recorder recorder_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<CommandChannel> commands_;
  Limiter limiter_;
  std::chrono::nanoseconds render_time_{0};
  SteadyTime flushed_at_;
  Second second_;
  std::vector<std::unique_ptr<Engine>> engines_;  // oldest first; the last is the newest
  std::vector<Fade> fades_;                       // one per engine but the newest
  std::vector<Scheduled> scheduled_;              // a min-heap by (time, sequence)
  std::vector<Scheduled> later_;                  // the same, for events due after `soon_`
  std::vector<Scheduled> later_now_;              // due in a block, left for the next one
  uint64_t soon_ = 0;                             // frames ahead of now that count as soon
  std::vector<float> engine_left_, engine_right_, mix_left_, mix_right_;
  std::array<std::pair<uint8_t, float>, 16> levels_{};  // (channel, dB), the newest last
  std::size_t level_count_ = 0;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<Keys> keys_;
  uint64_t sequence_ = 0;
  uint64_t rendered_ = 0;
  uint64_t rendered_since_flush_ = 0;
  double rate_;
  float gain_;
  float level_gain_ = 1.0f;
  bool small_blocks_;
  bool resting_ = false;
  bool bounded_ = false;
  bool flood_ = false;              // note-ons wait in the channel for room in the schedule
  uint64_t flood_seen_ = 0;         // 1 + `rendered_` when a flood last waited; 0: never
  std::array<uint64_t, 16> flooded_at_{};  // the same, per channel
  double owed_s_ = 0;               // engine time owed (see `kFloodLoad`)
  std::size_t pending_ons_ = 0;     // note-ons in `scheduled_`
  // Received, waiting for room in the schedule, in order: a ring from `held_first_`.
  std::vector<LiveEvent> held_;
  std::size_t held_first_ = 0;
  std::size_t held_count_ = 0;
  std::array<uint32_t, 16> held_on_{};  // of them, per MIDI channel
  std::vector<uint64_t> struck_;    // per channel and key: 1 + the time of its last note-on
  std::vector<uint16_t> waiting_;   // per channel and key: its note-ons in `scheduled_`
  Reclaimer* reclaimer_;
  Parked<Engine> parked_engines_;
  Parked<LayerChange> parked_closures_;
};

// The output gain for a volume in dB: 0 dB plays at +6 dB.
float output_gain(float volume_db);

}  // namespace melvark
