// Playing a MIDI file on an external MIDI output port in step with a moving song position, and
// the `send` command that plays a file to a port.
//
// A `Song` is a MIDI file as timed three-byte messages. A `Sender` runs a thread that asks its
// position function once a millisecond where the song is and steps a `Follower`, which sends
// every message whose time has come, keeps its own clock slewing 0.5 % per step toward the
// position, silences what it holds when the position jumps or goes away, and locks on again (with
// the song's pedals at that point) once the position has run steadily for 0.06 s.
//
// Lifecycle of a sender, in call order:
//   connect(part)                       the port, by part of its name
//   Sender::start(song, sink, position) the thread runs from here
//   ~Sender                             stops the thread, which silences the port, and joins it
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/result.h"
#include "melvark/live/player_state.h"
#include "melvark/platform/midi_ports.h"

namespace melvark {

// A raw MIDI output; closed when dropped.
using Port = platform::MidiOutput;

// An output port the keyboard and key takes may play instead of the engine, shared by the
// window, the MIDI input callback and key-take playback under its mutex.
struct ThruPort {
  std::mutex mutex;
  std::unique_ptr<Port> port;
  bool on = false;
};

// Status, data 1, data 2.
using Message = std::array<uint8_t, 3>;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void send(const Message& message) = 0;
};

// Sends every message through a port as three bytes; send errors are ignored.
class PortSink final : public Sink {
 public:
  explicit PortSink(std::unique_ptr<Port> port) : port_(std::move(port)) {}
  void send(const Message& message) override;

 private:
  std::unique_ptr<Port> port_;
};

// A port whose note-ons (velocity above 0) go through the player's velocity table while the
// table's `all` flag is set, recording the last velocity as MIDI input does.
class Shaped final : public Sink {
 public:
  Shaped(std::unique_ptr<Port> port, std::shared_ptr<Velocities> velocities)
      : port_(std::move(port)), velocities_(std::move(velocities)) {}
  void send(const Message& message) override;

 private:
  std::unique_ptr<Port> port_;
  std::shared_ptr<Velocities> velocities_;
};

struct Song {
  struct Timed {
    double time_s = 0;
    Message message{};
  };
  std::vector<Timed> messages;  // in time order

  // One message per event; velocity-0 note-ons become 1, channel levels are left out.
  static Song from(const Performance& performance);
  // "{path}: {reason}" when unreadable, else the MIDI reader's text.
  static Result<Song> load(const std::string& path);

  // For each (status, controller) of a sustain, sostenuto or soft-pedal change before `t`, the
  // last value, in the order the pairs first occur.
  std::vector<Message> pedals_at(double t) const;
  // Index of the first message whose time is not before `t`.
  std::size_t first_at(double t) const;
};

class Follower {
 public:
  // Seconds a position may stray from the clock before it counts as a jump.
  static constexpr double kJumpS = 0.08;
  // How closely, and for how long, a position must follow the time to lock.
  static constexpr double kSteadyS = 0.03;
  static constexpr double kLockAfterS = 0.06;
  // Share of the distance to the position the clock slews per step.
  static constexpr double kSlew = 0.005;

  Follower(Song song, std::unique_ptr<Sink> sink) : song_(std::move(song)), sink_(std::move(sink)) {}

  // `position` in song seconds, none while the song is not playing; `now` in seconds since the
  // sender started.
  void step(std::optional<double> position, double now);
  void send(const Message& message);
  // Note-offs for every held note, 0 for every held control; unlocks.
  void silence();

  bool locked() const { return locked_; }
  double clock() const { return clock_; }
  std::size_t next() const { return next_; }

 private:
  bool waiting_ = false;
  double candidate_position_ = 0;
  double candidate_time_ = 0;
  bool locked_ = false;
  double clock_ = 0;
  double last_time_ = 0;
  std::size_t next_ = 0;
  Song song_;
  std::vector<std::pair<uint8_t, uint8_t>> held_notes_;     // (status, key)
  std::vector<std::pair<uint8_t, uint8_t>> held_controls_;  // (status, data 1)
  std::unique_ptr<Sink> sink_;
};

using PositionFn = std::function<std::optional<double>()>;

class Sender {
 public:
  static std::unique_ptr<Sender> start(Song song, std::unique_ptr<Sink> sink, PositionFn position);
  ~Sender();  // sets the stop flag and joins; the thread silences the port on its way out
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

 private:
  Sender() = default;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The names of all MIDI output ports, in the system's order.
std::vector<std::string> ports();

struct Connected {
  std::unique_ptr<Port> port;
  std::string name;  // the port's full name
};
// The first port whose name (without ALSA's trailing client:port numbers), lower-cased, equals
// `part` lower-cased; failing that, the first that contains it.
Result<Connected> connect(std::string_view part);

// "95", "1:35", "1 : 35", "0:35.8" -> seconds; anything else none.
std::optional<double> parse_time(std::string_view text);

// The options of the `send` command.
struct SendArgs {
  std::string input;
  std::string port = platform::default_output_port();
  std::string from = "0";
  bool list = false;
};

// The terminal as `send` uses it: raw mode for the run, and key presses.
class KeyWait {
 public:
  virtual ~KeyWait() = default;
  virtual Status enter_raw() = 0;
  virtual void leave_raw() = 0;
  // Waits up to `timeout` for a key press; true when one came.
  virtual bool key_pressed(std::chrono::milliseconds timeout) = 0;
};

// Runs `send`: lists the ports to `out`, or plays INPUT to the port until its end or a key.
// The start line goes to `err`; a failure comes back as its message.
Status run_send(const SendArgs& args, std::ostream& out, std::ostream& err, KeyWait& keys);

}  // namespace melvark
