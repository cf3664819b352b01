// The take recorder inside the renderer: captures what the player plays, sample-exact, for the
// take writer: one second of sound from before the first note, every rendered block, and every
// note and pedal event with its frame. Outside a capture it still follows the keys down and the
// three pedals of every MIDI channel, which a new engine is brought up to.
//
// Lifecycle of a take, in call order:
//   RecordReader(link)            the writer attaches, lending the link its audio buffers
//   Cmd::Record(arm)              the recorder keeps the last second (state 1, armed)
//   a note on is rendered         Rec::Start (the second before), pedal states at time 0
//   per block                     Rec::Event for the block's events, then Rec::Audio
//   Rec::End                      after 3 s of quiet, the auto-stop time, a stop and its 4 s
//                                 tail, a second stop, or one hour
//   RecordReader::recycle         the writer hands each audio buffer back when done with it
//
// Real time: `event`, `capture` and `command` run on the renderer's thread (a host's audio
// thread in plug-in mode) and allocate nothing: the pre-roll is sized at construction and audio
// travels in the buffers the writer lent. A writer that has gone, or has fallen so far behind
// that no buffer or queue place is left, stops the capture; `RecordLink::fault` says which.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "melvark/live/player_state.h"
#include "melvark/live/queues.h"

namespace melvark {

// A message to the take writer.
struct Rec {
  enum class Kind : uint8_t { Start = 0, Audio = 1, Event = 2, End = 3 };
  Kind kind = Kind::End;
  // Start: one second of interleaved stereo before the capture's first block; Audio: one
  // block. A lent buffer: hand the message back to `RecordReader::recycle`.
  std::vector<float> audio;
  uint64_t frames = 0;  // Event: frames since the first pre-roll frame; End: frames to cut
  uint8_t channel = 0;  // Event
  uint64_t packed = 0;  // Event
};

enum class RecordFault : uint8_t { None, WriterGone, WriterBehind };
// What the window shows when a capture stopped for its writer.
const char* record_fault_text(RecordFault fault);

// The record channel and the audio buffers lent by the writer; shared by the recorder and the
// writer.
class RecordLink {
 public:
  // Messages in flight: a block's audio and its events; seconds of playing at any block size.
  static constexpr std::size_t kMessages = 16384;
  // Block buffers lent: 512 blocks are 1.4 s of 128-frame pieces at 48 kHz, 11 s of 1024-frame
  // blocks; the writer drains them every screen frame.
  static constexpr std::size_t kBlockBuffers = 512;
  // One pre-roll on its way to the writer while the next capture may already start.
  static constexpr std::size_t kStartBuffers = 2;

  explicit RecordLink(double rate);

  RecordFault fault() const { return fault_.load(std::memory_order_acquire); }

 private:
  friend class Recorder;
  friend class RecordReader;
  enum Writer : uint8_t { kNone, kAttached, kGone };

  std::size_t preroll_floats_;
  Channel<Rec> messages_{kMessages};
  Channel<std::vector<float>> blocks_{kBlockBuffers};
  Channel<std::vector<float>> starts_{kStartBuffers};
  std::atomic<uint8_t> writer_{kNone};
  std::atomic<RecordFault> fault_{RecordFault::None};
};

// The take writer's end. Made on the writer's thread (it allocates the buffers it lends);
// dropping it tells the recorder the writer is gone.
class RecordReader {
 public:
  explicit RecordReader(std::shared_ptr<RecordLink> link);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool receive(Rec& out) { return link_->messages_.receive(out); }
  // Gives a received message's audio buffer back for the recorder to fill again.
  void recycle(Rec&& rec);

 private:
  std::shared_ptr<RecordLink> link_;
};

class Recorder {
 public:
  // Without a link every capture stops at once as if its writer had gone.
  explicit Recorder(double sample_rate, std::shared_ptr<RecordLink> link = nullptr);

  // Every event the renderer plays, with its stamped time and the block's start.
  void event(uint64_t time, uint64_t now, uint8_t channel, uint64_t packed, Stats& stats);
  // The mix of one block before the output gain.
  void capture(std::span<const float> left, std::span<const float> right, Stats& stats);
  // Arms (`arm`) or stops a capture, optionally stopping by itself `auto_stop_s` after the last
  // captured event.
  void command(std::optional<double> auto_stop_s, bool arm, Stats& stats);

  // Pedal `which` (0 sustain, 1 sostenuto, 2 soft) of `channel` as last played.
  uint8_t pedal(uint8_t channel, int which) const { return pedals_[channel % 16][which]; }
  bool held(uint8_t channel, uint8_t key) const { return held_[channel % 16][key % 128]; }
  // Panic: every key up, every pedal 0.
  void clear_held();

  double sample_rate() const { return rate_; }

 private:
  void start_capture(uint64_t now, Stats& stats);
  void capture_event(uint64_t time, uint64_t now, uint8_t channel, uint64_t packed, Stats& stats);
  void end(uint64_t cut, Stats& stats);
  // Sends or, when refused, gives the buffer back and stops with the fault.
  bool post(Rec& rec, Stats& stats);
  void stop_for(RecordFault fault, Stats& stats);
  bool any_held() const;

  double rate_;
  std::shared_ptr<RecordLink> link_;
  uint64_t second_;  // ⌊rate⌋ frames
  std::optional<uint64_t> stop_after_;
  std::optional<uint64_t> tail_;
  std::vector<float> preroll_;  // a ring of the last second, interleaved
  std::size_t preroll_at_ = 0;  // next place to write
  std::size_t preroll_fill_ = 0;
  std::array<std::bitset<128>, 16> held_{};
  std::array<std::array<uint8_t, 3>, 16> pedals_{};
  int64_t start_ = 0;  // player frame of the first pre-roll frame; before 0 early in a run
  uint64_t captured_ = 0;
  uint64_t silent_ = 0;
  uint64_t since_event_ = 0;
};

}  // namespace melvark
