// The rendering interface of every sound source, its packed events, per-block statistics, the
// block adapter for whole-block engines, the offline render loop and the process-wide switches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/midi.h"
#include "melvark-core/render.h"

namespace melvark {

class LayerMix;
class Room;

inline constexpr std::size_t kBlockFrames = 1024;
inline constexpr std::size_t kPieceFrames = 128;

// An engine event in one 64-bit word: kind in bits 0-7, key / pedal value / controller in 8-15,
// velocity / controller value in 16-23, the channel level in dB as a float in 32-63.
uint64_t pack(const EventKind& event);
EventKind unpack(uint64_t packed);
inline uint8_t packed_kind(uint64_t packed) { return static_cast<uint8_t>(packed & 0xFF); }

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

// A room handed from an engine to the caller that runs it from then on, with the output gain.
struct TakenRoom {
  std::string key;
  std::shared_ptr<Room> room;  // none when the engine has no room
  float gain = 1.0f;
};

// Every operation may run on the real-time sound thread except construction: engines allocate
// nothing there in the steady state. One thread uses an engine at a time.
class Engine {
 public:
  virtual ~Engine() = default;

  // Queues an event `offset` frames into the next block or piece.
  virtual void event(uint32_t offset, uint64_t packed) = 0;
  // Renders the next 1024 frames; both buffers hold at least that many.
  virtual void process(std::span<float> left, std::span<float> right) = 0;
  virtual bool pieces() const { return false; }
  // Renders left.size() frames (engines may cap a piece at 1024).
  virtual void process_piece(std::span<float> left, std::span<float> right);
  virtual bool idle() const = 0;
  virtual uint32_t active_voices() const = 0;
  virtual void prefetch(uint8_t /*key*/, uint8_t /*velocity*/) {}
  virtual void forget_announced() {}
  virtual uint64_t notes_ahead() const { return 0; }
  virtual Parts take_parts() { return {}; }
  virtual Parts last_piece() const { return {}; }
  virtual void prefetch_on(uint8_t /*channel*/, uint8_t key, uint8_t velocity) {
    prefetch(key, velocity);
  }
  virtual void event_on(uint32_t offset, uint8_t /*channel*/, uint64_t packed) {
    event(offset, packed);
  }
  virtual LayerMix* layers() { return nullptr; }
  virtual std::optional<TakenRoom> take_room() { return std::nullopt; }
};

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
  uint32_t active_voices() const override { return inner_->active_voices(); }
  void prefetch(uint8_t key, uint8_t velocity) override { inner_->prefetch(key, velocity); }
  Parts take_parts() override { return inner_->take_parts(); }
  Parts last_piece() const override { return inner_->last_piece(); }
  void prefetch_on(uint8_t channel, uint8_t key, uint8_t velocity) override {
    inner_->prefetch_on(channel, key, velocity);
  }
  LayerMix* layers() override { return inner_->layers(); }

  Engine& inner() { return *inner_; }

 private:
  std::unique_ptr<Engine> inner_;
  std::vector<float> left_, right_;
  std::size_t cursor_ = kBlockFrames;
};

// One event of an offline render: the packed event, its time and its MIDI channel.
struct OfflineEvent {
  uint64_t packed = 0;
  double time_s = 0;
  uint8_t channel = 0;
};

struct Stereo64 {
  std::vector<double> left;
  std::vector<double> right;
};

// Renders `events` (in time order) and `tail_s` after the last one, stopping early once the
// engine is idle after the last event. `timing`, when given, gets one word per block: the
// block's load as a float in bits 0-31, note-ons delivered in 32-47, active voices in 48-63.
// `progress` gets the fraction done and answers whether to go on.
Stereo64 render_offline_watched(Engine& engine, std::span<const OfflineEvent> events,
                                double sample_rate, double tail_s, std::vector<uint64_t>* timing,
                                const std::function<bool(double)>& progress);
Stereo64 render_offline_timed(Engine& engine, std::span<const OfflineEvent> events,
                              double sample_rate, double tail_s, std::vector<uint64_t>* timing);

// The events of a performance in the offline render loop's form.
std::vector<OfflineEvent> offline_events(const Performance& performance);

Rendered package(Stereo64 channels, double shortest_s, uint64_t notes, uint64_t oscillators,
                 uint32_t sample_rate);

// The set-once start hook that every engine worker thread runs first; later calls are ignored.
void on_sound_thread_start(void (*hook)());
// Runs the hook when one is set; answers whether it did.
bool run_sound_thread_start();

void set_measuring(bool on);
bool measuring();

// Sets flush-to-zero and denormals-are-zero for its lifetime and restores the previous mode.
class DenormalsOff {
 public:
  DenormalsOff();
  ~DenormalsOff();
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

 private:
  unsigned saved_;
};

}  // namespace melvark
