// The layer mixer: up to five engines played as the layers of one instrument, each with its own
// MIDI channels, octave shift, delay, level and mute. The mix runs the layers' rooms itself, so a
// replaced engine rings out as a retired layer through the same room as its successor. Layers
// render side by side on a small process-wide pool (live pieces) or on threads of their own
// (offline blocks).
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/reclaim.h"

namespace melvark {

class Room;

inline constexpr std::size_t kLayerSlots = 5;
inline constexpr double kMaxLayerDelayMs = 250.0;

// The settings of one layer.
struct LayerSpec {
  float level_db = 0.0f;
  // Used clamped to 0..250; negative or NaN counts as 0.
  float delay_ms = 0.0f;
  // Bit n: the layer hears channel index n (MIDI channel n + 1).
  uint16_t channels = 0xFFFF;
  // Key k plays as k + 12 × octave.
  int8_t octave = 0;
};

// The last channel-level event of each channel as a gain, stamped so that the newest wins.
struct ChannelLevels {
  std::array<float, 16> gain{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::array<uint64_t, 16> stamp{};  // 0: never received
};

// The channel gain that applies to a layer hearing `channels`: the most recently set among them,
// 1.0 when none was ever set or the mask is empty.
float band_level(const ChannelLevels& levels, uint16_t channels);

// An event waiting for its layer's delay.
struct Queued {
  uint64_t due_frame = 0;
  uint64_t packed = 0;
};

// An occupied slot.
struct Layer {
  struct Fade {
    std::size_t from_hall = 0;
    uint64_t frames_left = 0;
  };

  std::unique_ptr<Engine> engine;
  LayerSpec spec;
  std::optional<std::size_t> hall;   // its own room
  std::optional<std::size_t> route;  // the hall its sound went to in the last block
  std::optional<Fade> fade;          // a running cross-fade away from another hall
  std::vector<Queued> queue;
  std::bitset<128> held;  // by shifted key
  bool sustain_on = false;
  bool sostenuto_on = false;
  float room_gain = 1.0f;  // output gain handed over with the room
  float gain = 0.0f;       // linear gain at the end of the last block
  bool silenced = false;
};

// A retired layer that sounds on until it has faded.
struct Ringing {
  std::unique_ptr<Engine> engine;
  std::vector<Queued> queue;
  std::bitset<128> held;
  bool sustain_on = false;
  bool sostenuto_on = false;
  std::optional<std::size_t> hall;
  std::size_t slot = 0;
  LayerSpec spec;
  float room_gain = 1.0f;
  uint64_t hold_left = 0;  // frames that held keys and pedals may still keep it at full level
  uint64_t fade_left = 0;  // level factor min(fade_left / max(fade_len, 1), 1)
  uint64_t fade_len = 0;
  float gain = 0.0f;
  float start_factor = 1.0f;  // factor of the next block's ramp start (mute changes)
  bool silenced = false;
};

// A room held by the mix; halls with equal keys hold interchangeable rooms.
struct Hall {
  std::string key;
  std::vector<float> left, right;  // input, then output, of the room
  std::shared_ptr<Room> room;      // none when the engine's reverb is off
  float gain = 1.0f;               // output gain of the engine whose room made the hall
};

// A fixed set of threads that render layers while the calling thread renders its own. One caller
// at a time: a caller that finds the pool in use renders every job itself.
class LayerPool {
 public:
  struct Batch {
    void (*run)(void* context, std::size_t job) = nullptr;
    void* context = nullptr;
    std::size_t count = 0;
  };

  // Starts the threads now; a failure to start one ends the program.
  explicit LayerPool(std::size_t threads);
  // Joins the threads.
  ~LayerPool();
  LayerPool(const LayerPool&) = delete;
  LayerPool& operator=(const LayerPool&) = delete;

  std::size_t threads() const { return threads_.size(); }

  // Hands out the batch's jobs and returns at once; false when another caller holds the pool
  // (nothing was handed out then). The batch must live until `finish`.
  bool start(const Batch& batch);
  // Runs the jobs no thread has taken yet, then waits until every job has finished.
  void finish();

 private:
  void work(std::size_t index);
  void take_jobs();

  std::vector<std::thread> threads_;
  std::atomic<bool> busy_{false};
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> inside_{0};
  std::atomic<std::size_t> next_{0};
  std::atomic<uint32_t> done_{0};
  Batch batch_;
};

// p − 1 for p logical processors (2 when the system reports none), at least 1, at most 3.
std::size_t layer_pool_size();
// The shared pool: started when no mix holds one, joined when the last mix holding it is gone.
// Its threads never outlive the mixes: a process may end, or a plug-in module be let go, with none
// of them left asleep (Windows stops such threads before the module's static destructors run,
// and a wake-up meant for them would then wait for ever).
std::shared_ptr<LayerPool> shared_layer_pool();

class LayerMix final : public Engine {
 public:
  // Takes the shared layer pool (starting it when needed), so that its threads exist before a
  // sound thread needs them.
  explicit LayerMix(double sample_rate);
  ~LayerMix() override;

  // Puts an engine into a slot; the slot's previous layer is retired softly and keeps ringing
  // through the same room when the new engine's room key is equal.
  void set(std::size_t slot, std::unique_ptr<Engine> engine, const LayerSpec& spec);
  // Changes a layer's settings; a change of channels or octave releases its notes first.
  void mix(std::size_t slot, const LayerSpec& spec);
  void move_layer(std::size_t from, std::size_t to, const LayerSpec& spec);
  // Empties a slot; its layer rings out. Hard retirement releases every key and pedal first.
  void retire(std::size_t slot, bool hard);
  void clear(std::size_t slot) { retire(slot, true); }
  // Marks the slots (bit i: slot i) whose first engine is being built: while any is marked, the
  // mix keeps the events it is given (a few seconds' worth), and `set` hands each marked slot
  // those its channels hear, spaced as they came, from the frame it is set on. So a note played
  // before the sound exists is heard once it does.
  void await(uint8_t slots);
  uint8_t awaited() const { return awaited_; }
  // Mutes or unmutes a slot and the layers retired from it.
  void silence(std::size_t slot, bool silenced);
  bool hears(std::size_t channel) const;
  uint8_t hearers(std::size_t channel) const;

  // Bit i: slot i shares the room of `room_slot` (when two or more such slots have rooms).
  uint8_t room_mask = 0;
  std::size_t room_slot = 0;

  // Renders with the given pool instead of the shared one (for measuring thread counts).
  void use_pool(LayerPool& pool) { pool_ = &pool; }

  // For tests and tools.
  const Layer* slot(std::size_t index) const;
  std::span<const Ringing> ringing() const { return ringing_; }
  std::span<const std::optional<Hall>> halls() const { return halls_; }
  uint64_t frame() const { return frame_; }
  bool in_pieces_mode() const { return pieces_; }
  double sample_rate() const { return sample_rate_; }

  void event(uint32_t offset, uint64_t packed) override { event_on(offset, 0, packed); }
  void process(std::span<float> left, std::span<float> right) override;
  // Puts the mix into pieces mode for good; true when every layer renders pieces. When one does
  // not, the mix still renders whole blocks correctly: such layers then render by `process`.
  bool pieces() const override;
  void process_piece(std::span<float> left, std::span<float> right) override;
  bool idle() const override;
  uint32_t active_voices() const override;
  // The largest latency of the engines set so far: the others' events wait the difference. It
  // only grows: a mix given a later engine while it plays sounds that much later from then on.
  std::size_t latency() const override { return latency_; }
  void prefetch(uint8_t key, uint8_t velocity) override;
  void forget_announced() override;
  uint64_t notes_ahead() const override;
  Parts take_parts() override;
  Parts last_piece() const override;
  void prefetch_on(uint8_t channel, uint8_t key, uint8_t velocity) override;
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override;
  LayerMix* layers() override { return this; }
  // Passed on to the engines in the slots now (a render sets it before it starts).
  void use_threads(std::size_t threads) override;

 private:
  struct PedalRecord {
    uint8_t value = 0;
    uint64_t stamp = 0;  // 0: never received
  };
  struct Scratch {
    std::vector<float> left, right;
  };
  // One layer's part in the current block.
  struct Member {
    Engine* engine = nullptr;
    std::optional<std::size_t> hall;
    float room_gain = 1.0f;
    bool fading = false;
    std::size_t from_hall = 0;
    float a = 0.0f, b = 0.0f;  // weights of the hall faded from, at the block's start and end
    float g0 = 0.0f, g1 = 0.0f;
    bool direct = false;  // rendered straight into the output
  };
  struct Job {
    Engine* engine = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    std::size_t frames = 0;
    bool piece = false;
  };

  static void render_job(const Job& job);
  static void run_job(void* context, std::size_t index);

  void run(float* left, float* right, std::size_t n);
  void deliver_due(std::unique_ptr<Engine>& engine, std::vector<Queued>& queue, std::size_t n);
  void route_slots();
  void render_members(float* left, float* right, std::size_t n);
  void mix_members(float* left, float* right, std::size_t n, bool timing);
  void run_halls(float* left, float* right, std::size_t n, bool timing);
  void run_room(Room& room, float* left, float* right, std::size_t n, bool timing);
  Job job_for(const Member& member, std::size_t index, std::size_t n);
  std::size_t add_hall(Hall hall);
  Hall& hall_at(std::size_t index);
  uint64_t frames_of(double seconds) const;
  // Hands a departing engine to the reclaimer and keeps its queue's storage; false when the
  // reclaimer is full (the caller keeps both and tries again at the next block).
  bool let_go(std::unique_ptr<Engine>& engine, std::vector<Queued>& queue);
  // Storage for a new layer's queue or a new hall's buffer, reused when one is kept.
  std::vector<Queued> fresh_queue();
  std::vector<float> fresh_buffer();

  // An event kept for an awaited slot: its frame and channel.
  struct Waiting {
    uint64_t frame = 0;
    uint64_t packed = 0;
    uint8_t channel = 0;
  };

  std::array<std::optional<Layer>, kLayerSlots> slots_;
  uint8_t awaited_ = 0;
  std::vector<Waiting> waiting_;
  std::array<std::array<PedalRecord, 3>, 16> pedals_{};
  ChannelLevels levels_;
  uint64_t pedal_stamp_ = 0;
  uint64_t level_stamp_ = 0;
  std::vector<Ringing> ringing_;
  std::vector<std::optional<Hall>> halls_;
  double sample_rate_;
  uint64_t frame_ = 0;
  std::size_t latency_ = 0;
  mutable bool pieces_ = false;

  uint64_t room_block_ns_ = 0;  // the current block's, gathered room run by room run
  uint64_t room_ns_last_ = 0;
  uint64_t room_ns_sum_ = 0;

  // Working storage kept from block to block.
  std::vector<Member> members_;
  std::vector<Scratch> scratch_;
  std::vector<uint32_t> hall_feeds_;
  std::vector<uint8_t> hall_shared_;
  std::vector<Queued> due_;
  std::vector<Job> jobs_;  // for other threads
  std::vector<Job> own_;   // for the calling thread
  std::vector<std::thread> block_threads_;

  // Engines and rooms that leave the mix are destroyed there, never on the thread that renders;
  // the queues and hall buffers they leave behind are kept here for their successors.
  Reclaimer reclaimer_{64};
  std::vector<std::vector<Queued>> spare_queues_;
  std::vector<std::vector<float>> spare_buffers_;

  std::shared_ptr<LayerPool> shared_pool_;  // keeps the shared pool's threads while this mix lives
  LayerPool* pool_;
};

// One layer of a layered preset, its engine already built.
struct LayerPart {
  std::size_t slot = 0;
  LayerSpec spec;
  bool room = false;  // the layer whose room every layer shares
  std::unique_ptr<Engine> engine;
};

// The mix of a layered preset: every used slot shares the room of the first layer marked `room`
// (slot 0 when none is), and the layers are set in list order.
std::unique_ptr<LayerMix> layered_mix(double sample_rate, std::vector<LayerPart> parts);

}  // namespace melvark
