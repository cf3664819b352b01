// melvark-core/signal/: signal blocks that keep no streaming state: impulse responses and
// convolution (dsp), the equaliser (eq), transforms (fft), loudness and true peak (loudness)
// and the reverb (reverb). It may use base/, platform/, formats/ and the root records; it knows
// nothing of the note model, the whole-piece render or the streams.
//
// Signal building blocks that need no streaming state: modal and body impulse responses with
// their disk cache, whole-signal convolution, the named reverb types and the reverb settings of a
// sound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/note.h"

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

// The sum of the partials' damped sinusoids over n samples (`damped` is not read). Rendered 32
// partials to a task on the shared worker pool; the result does not depend on the thread count.
std::vector<double> modal_ir(std::span<const Partial> partials, std::size_t n, double sample_rate);

// modal_ir through the disk cache in the temporary folder (off when MELVARK_NO_CACHE is set).
std::vector<double> modal_ir_cached(std::span<const Partial> partials, std::size_t n,
                                    double sample_rate);

// The cache file's key: 64-bit FNV-1a over n, the sample rate and each partial's freq, amp,
// decay and phase, all little-endian.
uint64_t modal_ir_key(std::span<const Partial> partials, std::size_t n, double sample_rate);

// `count` seeded body modes, log-uniform from the low edge (set by size) to 6 kHz, higher modes
// ringing shorter; low_cut weakens the bottom.
std::vector<Partial> body_modes(std::size_t count, double size, double ring_time_s,
                                double low_cut, uint64_t seed);

// Those modes rendered over max(2 ring times, 0.6 s), unit energy.
std::vector<double> body_ir(double sample_rate, std::size_t count, double size,
                            double ring_time_s, double low_cut, uint64_t seed);

// The same body for one side of a stereo pair: side 1 scatters phases and levels by `width`,
// more above 110 Hz; side 0 (or width 0 or less) is body_ir itself.
std::vector<double> body_ir_side(double sample_rate, std::size_t count, double size,
                                 double ring_time_s, double low_cut, uint64_t seed,
                                 uint32_t side, double width);

// Linear convolution of a whole signal with a whole response (overlap-add); for offline work.
std::vector<double> fft_convolve(std::span<const double> signal, std::span<const double> response);

inline constexpr uint32_t kRoomCount = 28;

// The 28 rooms in character order (character c at index c - 1).
std::span<const RoomShape> room_table();

// The room of a character, or null for 0 and for any character above 28.
const RoomShape* room_shape(uint32_t character);

// The 29 reverb types in display order, "Off" first. Made once, immutable.
const std::vector<ReverbType>& reverb_types();

}  // namespace dsp
}  // namespace melvark
