// MIDI input: raw messages into engine events, the keyboard's velocity curve, and the input
// callback that shapes, stamps and records every message before the player (or the thru port)
// gets it.
//
// Lifecycle, in call order:
//   midi_ports()                        input names in the system's order
//   connect_midi(player, part)          opens the first port whose name contains `part` and
//                                       installs the callback (`MidiLink::deliver`)
//   ~MidiConnection                     closes the port; the callback runs no more
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/result.h"
#include "melvark/live/key_take.h"
#include "melvark/live/midi_out.h"
#include "melvark/live/player_state.h"
#include "melvark/live/renderer.h"
#include "melvark/platform/midi_ports.h"

namespace melvark {

class Player;

// The engine events of one raw MIDI message (the channel plays no part). Note-ons and note-offs
// outside A0..C8 and every message but notes, pedals, controllers 1 and 11 and all-notes-off
// (120, 123: 88 note-offs and three pedal releases) give nothing.
std::vector<EventKind> parse_midi(std::span<const uint8_t> bytes);

enum class Shape : uint8_t { Linear = 0, Light = 1, Heavy = 2, Fixed = 3, Custom = 4 };
// "Linear", "Light", "Heavy", "Fixed", "Custom".
const char* shape_name(Shape shape);

// A keyboard's velocity curve.
struct Touch {
  std::array<double, 8> points{0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0};  // Custom, at x = k/8
  double amount = 0.5;  // strength of Light and Heavy, 0..1
  uint8_t softest = 1;
  uint8_t loudest = 127;
  Shape shape = Shape::Linear;
  bool all = false;  // also shapes OSC note-ons and MIDI out

  // The curve at x (clamped to 0..1), 0..1.
  double curve(double x) const;
  std::array<double, 8> as_drawn() const;
  // "linear 0.500 1 127 0.1250 ... 1.0000[ all]".
  std::string text() const;
  static std::optional<Touch> from_text(std::string_view text);

  friend bool operator==(const Touch&, const Touch&) = default;
};

// The input callback's state.
struct MidiLink {
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<Velocities> velocities;
  std::shared_ptr<ThruPort> thru;
  std::shared_ptr<KeyTake> take;
  std::shared_ptr<Clock> clock;
  uint64_t delay = 0;

  // One message from the port: shaped, recorded, and sent to the player or the thru port.
  void deliver(std::span<const uint8_t> message) const;
};

std::vector<std::string> midi_ports();

struct MidiConnection {
  std::unique_ptr<platform::MidiInput> input;
  std::string name;  // the port's full name
};

// Opens the first input whose name (without ALSA's trailing client:port numbers), lower-cased,
// contains `part` lower-cased; an empty part takes the first port.
Result<MidiConnection> connect_midi(Player& player, std::string_view part);
Result<MidiConnection> connect_midi_thru(Player& player, std::string_view part,
                                         std::shared_ptr<ThruPort> thru);
// The same with the callback's state given whole.
Result<MidiConnection> connect_midi_link(MidiLink link, std::string_view part);

}  // namespace melvark
