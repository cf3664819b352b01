// MIDI ports of the system: listing, opening an input with a handler, opening an output.
//
// Two backends, chosen once per process:
// - the system's MIDI (the ALSA sequencer through RtMidi), clients named "melvark-in" and
//   "melvark-out". Without a sequencer (no /dev/snd/seq) there are simply no ports;
// - a fake, for tests and for driving the console tool end to end: set MELVARK_FAKE_MIDI (see
//   `FakeMidi::from_text`) or call `FakeMidi::install` before the first use.
//
// Lifecycle of an input, in call order:
//   midi_input_ports()               the names in the system's order
//   open_midi_input(name, handler)   the handler runs on the port library's thread, once per
//                                    message, from now on
//   ~MidiInput                       closes the port; the handler is not called afterwards
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark::platform {

// One raw MIDI message, as the port delivered it.
using MidiHandler = std::function<void(std::span<const uint8_t>)>;

class MidiInput {
 public:
  virtual ~MidiInput() = default;
};

class MidiOutput {
 public:
  virtual ~MidiOutput() = default;
  // Sends one raw message; false when the port refused it.
  virtual bool send_raw(std::span<const uint8_t> bytes) = 0;
};

std::vector<std::string> midi_input_ports();
std::vector<std::string> midi_output_ports();

// The output port a song is sent to when none is named: a through port that hands it on to any
// program listening (ALSA's own "Midi Through"; on Windows the LoopBe virtual cable).
const char* default_output_port();
// What the default port is, for a user who lacks it: Windows' LoopBe1 is another maker's cable
// that few have installed; empty on Linux, where ALSA's through port is always there.
const char* default_output_port_note();
// The status line's text when no port to send to is listed.
const char* no_output_port_text();

// Opens the first port listed under exactly `name`. Failure: the port library's error text.
Result<std::unique_ptr<MidiInput>> open_midi_input(const std::string& name, MidiHandler handler);
Result<std::unique_ptr<MidiOutput>> open_midi_output(const std::string& name);

// ALSA names a port "Client:Port N:M", Windows' port library "Device N"; the numbers change
// whenever the device is plugged in again, so a remembered port is compared by the name without
// them.
std::string_view port_base_name(std::string_view name);

// The fake backend: fixed port lists, a scripted input stream, and a record of what was sent.
class FakeMidi {
 public:
  struct Sent {
    std::string port;
    std::chrono::steady_clock::time_point at;
    std::vector<uint8_t> bytes;
  };
  struct Setup {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> busy;  // ports that fail to open, as if another program held them
    // Messages every opened input delivers by itself, at seconds after it was opened.
    std::vector<std::pair<double, std::vector<uint8_t>>> script;
    std::string log_path;  // when set, every sent message is appended as a line there
  };

  // Reads MELVARK_FAKE_MIDI's text: fields separated by ';', each "in=A|B", "out=A|B",
  // "busy=A", "script=PATH" (lines "SECONDS HEX HEX ..."), "log=PATH" (lines "SECONDS PORT HEX
  // ...", seconds since the output opened). Unknown fields are errors.
  static Result<Setup> from_text(std::string_view text);

  // Switches the process to the fake backend with `setup`, replacing any earlier fake.
  static FakeMidi& install(Setup setup);
  // The fake in use, or none when the system's MIDI serves.
  static FakeMidi* active();

  // Delivers a message to every open input on `port`, on the calling thread.
  void play(const std::string& port, std::vector<uint8_t> bytes);
  std::vector<Sent> sent() const;
  // Inputs open on `port` now.
  int open_inputs(const std::string& port) const;

  // Used by the backend.
  struct Listener;
  Setup setup() const;
  void add(Listener* listener);
  void remove(Listener* listener);
  void record(const std::string& port, std::span<const uint8_t> bytes,
              std::chrono::steady_clock::time_point opened);

 private:
  mutable std::mutex mutex_;
  std::mutex delivery_;  // held while `play` runs handlers
  Setup setup_;
  std::vector<Sent> sent_;
  std::vector<Listener*> listeners_;
};

}  // namespace melvark::platform
