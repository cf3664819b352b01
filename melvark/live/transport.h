// Playing a MIDI file into the live player as if it were played live: each event is sent a
// little before it is due, stamped with the sample time at which it must sound (the player's
// delay ahead of the clock).
//
// Two forms:
// - `Transport`, the window's: a thread that plays a song, jumps anywhere (silencing everything
//   and restoring every channel's pedals), stops, reports its position, and keeps time without
//   sending while MIDI out plays the song instead. Copies share one play state; the thread is
//   stopped and joined when the last copy goes.
// - `play_file`, the console tool's: streams a file once, start to end. Dropping the returned
//   `Streaming` stops its thread and joins it.
//
// Lifecycle of a transport, in call order:
//   Transport::start(links, song)   the song begins as soon as a key played now would sound
//   seek / stop / position / set_plays, from any thread
//   ~Transport (last copy)          stops the thread and joins it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark/live/player_state.h"
#include "melvark/live/renderer.h"

namespace melvark {

class Player;

// What the streaming threads and the OSC link send into and read from.
struct PlayerLinks {
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<CommandChannel> cmds;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Velocities> velocities;
  uint64_t delay = 0;  // frames added to every event's sample time
  std::shared_ptr<Stats> stats = nullptr;

  static PlayerLinks of(const Player& player);
};

class Transport {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;

  static Transport start(const PlayerLinks& links, const Performance& song);
  static Transport start(Player& player, const Performance& song);
  // A file opened but not playing: stopped, done, at position 0.
  static Transport idle(std::shared_ptr<Clock> clock, double length_s);

  // Jumps to `seconds`, limited to 0 … length; the position shows it at once.
  void seek(double seconds);
  // Freezes the position (the first stop's stays) and ends the thread at its next pass. Sends
  // nothing: silencing what still sounds is the caller's.
  void stop();
  // Seconds into the song: frozen once stopped, the target while a jump is pending, else where
  // the clock stands, never short of the last jump's point nor, once done at the end, of the end.
  double position() const;

  bool done() const;
  // True once stopped or at its end: the file no longer plays, though its thread may still be
  // finishing its last pass.
  bool stopped() const;
  bool plays() const;
  // While cleared the thread keeps time without sending.
  void set_plays(bool plays);
  double length() const { return length_s_; }
  bool started() const { return started_; }

  struct State;

 private:
  Transport(std::shared_ptr<State> state, double length_s, bool started)
      : state_(std::move(state)), length_s_(length_s), started_(started) {}

  std::shared_ptr<State> state_;
  double length_s_ = 0;
  bool started_ = false;
};

// A file being streamed by `play_file`.
class Streaming {
 public:
  Streaming(std::shared_ptr<std::atomic<bool>> stop, std::thread thread, uint64_t end)
      : stop_(std::move(stop)), thread_(std::move(thread)), end_(end) {}
  ~Streaming();
  Streaming(Streaming&&) = default;
  Streaming& operator=(Streaming&&) = delete;

  // The sample time at which the last event sounds.
  uint64_t end() const { return end_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  uint64_t end_;
};

// Streams `song` once from now (the player's delay ahead). `done` is set when the thread ends;
// `stop` ends it early.
Streaming play_file(const PlayerLinks& links, const Performance& song,
                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> done);

// The slices of a file's activity profile, for the timeline.
inline constexpr std::size_t kProfileSlices = 600;
// How busy each of `kProfileSlices` equal slices of the song is: for every note, its velocity
// squared added to each slice it sounds in, from its onset to its release (or, with the sustain
// pedal down, to the pedal's release). A key struck again while it sounds ends the first note.
std::vector<float> activity_profile(const Performance& song);

}  // namespace melvark
