// Signal building blocks that need no streaming state: the named reverb types and the reverb
// settings of a sound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvark {

class Params;

// One entry of the reverb-type list: what choosing the type sets.
struct ReverbType {
  std::string_view name;
  std::string_view description;
  double amount;
  double decay_s;
  double size;
  double predelay_ms;
  double brightness;
  double character;  // a whole number: 0 = the plain generator, 1 to 28 = a room shape
};

// One named room: its shape, as the room model reads it, and the settings its type presets.
// A room's character is its place in the room table, counted from 1.
struct RoomShape {
  std::string_view name;
  std::string_view description;
  // Proportions of the room (scaled to its volume by the room model).
  double length;
  double width;
  double height;
  double bass_ratio;       // how the surfaces lengthen (> 1) or shorten the low bands
  double treble_ratio;     // the same for the high bands
  double scattering;       // 0..1: share of each reflection's energy that is diffused
  double distance_factor;  // the listener's distance in critical distances
  double low_cut_hz;
  double volume_factor;
  bool plate;
  bool open_air;
  // What the room's reverb type sets.
  double amount;
  double decay_s;
  double size;
  double predelay_ms;
  double brightness;
};

// The reverb settings of a sound. Present only while the reverb is on (amount above 0).
struct ReverbSpec {
  double amount;      // wet level, > 0
  double decay;       // RT60, seconds
  double size;        // 0 small room .. 1 large hall
  double predelay;    // seconds
  double brightness;  // 0 dark .. 1 bright
  uint32_t character;  // 0 = plain generator; 1..28 = room shape; above 28 has no shape

  // Reads the six reverb_* parameters; none when reverb_amount is not above 0.
  static std::optional<ReverbSpec> from_params(const Params& params);

  // "ReverbSpec { amount: 0.3, decay: 2.3, ... character: 15 }"; rooms share by this text.
  std::string debug_text() const;

  // The plain generator: early reflections and a filtered noise tail, one channel, unit energy.
  std::vector<double> ir(double sample_rate, uint64_t seed) const;

  bool operator==(const ReverbSpec&) const = default;
};

namespace dsp {

inline constexpr uint32_t kRoomCount = 28;

// The 28 rooms in character order (character c at index c - 1).
std::span<const RoomShape> room_table();

// The room of a character, or null for 0 and for any character above 28.
const RoomShape* room_shape(uint32_t character);

// The 29 reverb types in display order, "Off" first. Made once, immutable.
const std::vector<ReverbType>& reverb_types();

}  // namespace dsp
}  // namespace melvark
