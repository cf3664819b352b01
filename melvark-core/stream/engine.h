// The interface every sound source renders through, its events packed in one 64-bit word, its
// rendering statistics, and the adapter that lets a whole-block engine serve pieces.
//
// Lifecycle of an engine, in call order:
//
//   build         construct it off the sound thread: construction loads tables, reserves every
//                 buffer and starts any worker threads.
//   set up        optionally `take_room` (the caller runs the room from then on) and `pieces`
//                 (whether `process_piece` may be used), still off the sound thread.
//   run           on one thread at a time, usually the sound thread, for every block or piece:
//                   event / event_on ...        the events of the coming frames, with offsets
//                   prefetch / prefetch_on ...  note-ons announced ahead (optional)
//                   process (1024 frames) or process_piece (up to 1024), one of the two for life
//                 and between renders `idle`, `active_voices`, `take_parts`, `last_piece`.
//   destroy       off the sound thread: destruction joins the workers and frees the memory.
//
// In the run phase an engine allocates nothing in the steady state, does no I/O and takes no
// lock that another thread holds for long. Engines are not thread-safe: one thread at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/render/render.h"

namespace melvark {

class LayerMix;
class Room;

// The frames of one `process` call.
inline constexpr std::size_t kBlockFrames = 1024;
// The frames of one piece of the live player's sound thread.
inline constexpr std::size_t kPieceFrames = 128;

// ---- Packed events ------------------------------------------------------------------------------

// An engine event in one 64-bit word, so that queues of events are plain arrays of integers: the
// kind's number (`EventKind::Kind`) in bits 0-7, key / pedal value / controller number in 8-15,
// velocity / controller value in 16-23, and for Volume the channel level in dB as a float in
// 32-63. Every other bit is zero.
constexpr uint64_t pack(const EventKind& event) {
  uint64_t word = event.index();
  if (event.kind() == EventKind::Kind::Volume) {
    return word | static_cast<uint64_t>(std::bit_cast<uint32_t>(event.level_db())) << 32;
  }
  word |= static_cast<uint64_t>(event.data1()) << 8;
  word |= static_cast<uint64_t>(event.data2()) << 16;
  return word;
}

// A packed event read back into named fields, for engines to switch on `kind`. Which fields mean
// something depends on the kind, as in `EventKind`.
struct PackedEvent {
  EventKind::Kind kind = EventKind::Kind::NoteOff;
  uint8_t data1 = 0;      // key, pedal value or controller number
  uint8_t data2 = 0;      // velocity or controller value
  float level_db = 0.0f;  // channel level of Volume

  // Key of NoteOn and NoteOff.
  constexpr uint8_t key() const { return data1; }
  // Velocity of NoteOn; 0 means a note-off.
  constexpr uint8_t velocity() const { return data2; }
  // Value of Sustain, Sostenuto and Soft.
  constexpr uint8_t pedal() const { return data1; }
  // Number and value of Control.
  constexpr uint8_t controller() const { return data1; }
  constexpr uint8_t controller_value() const { return data2; }
  // A NoteOn that sounds (velocity 0 is a note-off).
  constexpr bool starts_note() const { return kind == EventKind::Kind::NoteOn && data2 != 0; }
};

// The one reader of packed words. A kind number above Volume's comes back as it is, so that
// switches pass it to their default.
constexpr PackedEvent decode(uint64_t packed) {
  return PackedEvent{static_cast<EventKind::Kind>(packed & 0xFF), static_cast<uint8_t>(packed >> 8),
                     static_cast<uint8_t>(packed >> 16),
                     std::bit_cast<float>(static_cast<uint32_t>(packed >> 32))};
}

// The event of a packed word (an unknown kind reads as Volume).
constexpr EventKind unpack(uint64_t packed) {
  const PackedEvent e = decode(packed);
  switch (e.kind) {
    case EventKind::Kind::NoteOn:
      return EventKind::NoteOn(e.key(), e.velocity());
    case EventKind::Kind::NoteOff:
      return EventKind::NoteOff(e.key());
    case EventKind::Kind::Sustain:
      return EventKind::Sustain(e.pedal());
    case EventKind::Kind::Sostenuto:
      return EventKind::Sostenuto(e.pedal());
    case EventKind::Kind::Soft:
      return EventKind::Soft(e.pedal());
    case EventKind::Kind::Control:
      return EventKind::Control(e.controller(), e.controller_value());
    case EventKind::Kind::Volume:
      break;
  }
  return EventKind::Volume(e.level_db);
}

// ---- Statistics ---------------------------------------------------------------------------------

// Rendering statistics of one engine. Times are wall-clock nanoseconds.
struct Parts {
  uint64_t voices_ns = 0;
  uint64_t resonance_ns = 0;
  uint64_t body_ns = 0;
  uint64_t mics_ns = 0;
  uint64_t eq_ns = 0;
  uint64_t room_ns = 0;
  uint64_t note_starts_ns = 0;
  uint64_t helpers_ns = 0;
  uint64_t note_wait_ns = 0;
  uint64_t note_here_ns = 0;
  uint64_t note_ring_ns = 0;
  uint64_t voices = 0;              // highest count seen
  uint64_t partials = 0;            // highest count seen
  uint64_t resonance_partials = 0;  // highest count seen
  uint64_t pieces = 0;              // combined by maximum, not by sum
  uint64_t body_tail = 0;
  uint64_t mic_tail = 0;
  uint64_t rooms_ringing = 0;
  uint64_t segments = 0;
  uint64_t note_starts = 0;
  uint64_t not_ready = 0;
  uint64_t engines = 0;

  void add(const Parts& other);
  bool operator==(const Parts&) const = default;
};

// ---- The interface ------------------------------------------------------------------------------

// A room handed from an engine to the caller that runs it from then on, with the output gain.
struct TakenRoom {
  std::string key;
  std::shared_ptr<Room> room;  // none when the engine has no room
  float gain = 1.0f;
};

class Engine {
 public:
  // Joins the engine's workers and frees its memory; off the sound thread.
  virtual ~Engine() = default;

  // Queues an event `offset` frames into the next block or piece; run phase, sound thread.
  virtual void event(uint32_t offset, uint64_t packed) = 0;
  // Applies the queued events and renders 1024 frames into each buffer; run phase, sound thread.
  virtual void process(std::span<float> left, std::span<float> right) = 0;
  // Whether `process_piece` may be used (a layer mix keeps to pieces once asked); sound thread.
  virtual bool pieces() const { return false; }
  // Renders left.size() frames (may cap at 1024) when `pieces` is true; run phase, sound thread.
  virtual void process_piece(std::span<float> left, std::span<float> right);
  // True when nothing sounds or rings any more, so a render may end; any phase, sound thread.
  virtual bool idle() const = 0;
  // True when the engine, idle, stays silent until its next event: a renderer may then stop
  // calling it. An engine whose sound others start without an event (through shared state)
  // says false.
  virtual bool stays_idle() const { return idle(); }
  // The number of sounding voices; any phase, sound thread.
  virtual uint32_t active_voices() const = 0;
  // Frames by which the engine's sound comes out after its events: an event at frame f of the
  // calls sounds from output frame f + latency() on. Fixed once the engine renders (set-up calls
  // such as `use_threads` may set it; a layer mix's grows with the engines it is given). Whoever
  // plays the output aligns it: the offline loop
  // leaves out the first latency() frames and renders as many more at the end, a plug-in reports
  // it to its host, live play sounds that much later. Any phase.
  virtual std::size_t latency() const { return 0; }
  // Announces a coming note-on for workers to prepare; run phase, sound thread (brief lock).
  virtual void prefetch(uint8_t /*key*/, uint8_t /*velocity*/) {}
  // Drops the announced notes not yet played (after a seek or a stop); run phase, sound thread.
  virtual void forget_announced() {}
  // Note-ons so far that found their note prepared ahead; any phase, sound thread.
  virtual uint64_t notes_ahead() const { return 0; }
  // The statistics since the previous call, which starts a new count; run phase, sound thread.
  virtual Parts take_parts() { return {}; }
  // The statistics of the latest block or piece alone; run phase, sound thread.
  virtual Parts last_piece() const { return {}; }
  // `prefetch` for MIDI channel `channel` (0..15), for engines that route channels; as `prefetch`.
  virtual void prefetch_on(uint8_t /*channel*/, uint8_t key, uint8_t velocity) {
    prefetch(key, velocity);
  }
  // `event` on MIDI channel `channel` (0..15), for engines that route channels; as `event`.
  virtual void event_on(uint32_t offset, uint8_t /*channel*/, uint64_t packed) {
    event(offset, packed);
  }
  // The engine as a layer mix, or null when it is none; any phase, sound thread.
  virtual LayerMix* layers() { return nullptr; }
  // Hands over the room (the engine renders dry from then on); set-up phase, off the sound thread.
  virtual std::optional<TakenRoom> take_room() { return std::nullopt; }
  // Lets the engine render parts of each block on threads of its own beside the calling one, up
  // to `threads` in all (1: none). The calling thread then waits for them within a block, so this
  // is for offline renders, never for a live sound thread. The samples never depend on the count.
  // Set-up phase.
  virtual void use_threads(std::size_t /*threads*/) {}
  // Offline renders, before each block: after the block about to be processed, no event comes for
  // `frames` frames (~0 when none comes at all), so the engine may render what only events change
  // further ahead than the block. The promise holds for that block alone; callers that cannot
  // keep it (live play) never make it.
  virtual void quiet_after(uint64_t /*frames*/) {}
};

// Threads an offline render takes unless told otherwise: its own and one beside it, so that a
// render beside live play leaves the other cores to it.
inline constexpr std::size_t kOfflineThreads = 2;

// The same by quality: below Final there is no string bank to render beside the voices, and a
// second thread, meeting the first at the end of every segment, costs more CPU than it saves
// wall time (bench/render_vs_sampler.sh --args "--threads 1").
constexpr std::size_t offline_threads(QualityLevel quality) {
  return quality == QualityLevel::Final ? kOfflineThreads : 1;
}

// Lets a whole-block engine serve pieces of any length, one buffered block behind.
class InBlocks final : public Engine {
 public:
  explicit InBlocks(std::unique_ptr<Engine> inner);

  void event(uint32_t offset, uint64_t packed) override;
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override;
  void process(std::span<float> left, std::span<float> right) override;
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override;
  bool idle() const override { return inner_->idle(); }
  bool stays_idle() const override { return inner_->stays_idle(); }
  uint32_t active_voices() const override { return inner_->active_voices(); }
  std::size_t latency() const override { return inner_->latency(); }
  void prefetch(uint8_t key, uint8_t velocity) override { inner_->prefetch(key, velocity); }
  Parts take_parts() override { return inner_->take_parts(); }
  Parts last_piece() const override { return inner_->last_piece(); }
  void prefetch_on(uint8_t channel, uint8_t key, uint8_t velocity) override {
    inner_->prefetch_on(channel, key, velocity);
  }
  LayerMix* layers() override { return inner_->layers(); }
  void use_threads(std::size_t threads) override { inner_->use_threads(threads); }

  Engine& inner() { return *inner_; }

 private:
  std::unique_ptr<Engine> inner_;
  std::vector<float> left_, right_;
  std::size_t cursor_ = kBlockFrames;
};

}  // namespace melvark
