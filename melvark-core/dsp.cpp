/*
 * Holds a table of room characters and turns reverb settings into a synthetic impulse response.
 * The table feeds two views: a lookup by one-based character number, and a list for display that
 * is sorted separately and starts with an "Off" row. A ReverbSpec is read from the parameters, or
 * is absent when the amount is not positive, and ir() then builds sparse early reflections and a
 * filtered noise tail from one seeded generator. ir() uses size, decay, predelay and brightness
 * but neither amount nor character, and scales its result to unit energy.
 */
#include "melvark-core/dsp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/numtext.h"
#include "melvark-core/params.h"
#include "melvark-core/rng.h"

namespace melvark {
namespace {

// Columns: name, description; length, width, height, bass ratio, treble ratio, scattering,
// distance factor, low cut (Hz), volume factor, plate, open air; amount, decay (s), size,
// predelay (ms), brightness.
constexpr std::array<RoomShape, dsp::kRoomCount> kRooms = {{
    {"Ambience", "a touch of air, no audible tail",
     1.4, 1.1, 1, 0.9, 0.7, 0.5, 0.9, 120, 1, false, false,
     0.15, 0.4, 0.35, 0, 0.6},
    {"Practice Room", "a small bare room, close walls",
     1.3, 1, 0.8, 0.95, 0.75, 0.25, 1, 110, 1, false, false,
     0.16, 0.35, 0.05, 0, 0.5},
    {"Small Room", "close, short and natural",
     1.5, 1.1, 0.8, 0.95, 0.7, 0.4, 1, 100, 1, false, false,
     0.2, 0.5, 0.15, 2, 0.5},
    {"Living Room", "a home piano: short and warm",
     1.6, 1.2, 0.75, 1, 0.55, 0.5, 1, 90, 1, false, false,
     0.2, 0.7, 0.2, 3, 0.35},
    {"Wood Room", "a lively panelled room",
     1.5, 1.1, 0.9, 1, 0.85, 0.6, 1.1, 90, 1, false, false,
     0.22, 0.8, 0.25, 4, 0.6},
    {"Studio", "a treated recording room",
     1.5, 1.2, 0.8, 0.85, 0.7, 0.6, 0.8, 100, 1, false, false,
     0.22, 0.9, 0.3, 6, 0.55},
    {"Live Room", "a studio's big live room",
     1.6, 1.2, 0.9, 0.95, 0.8, 0.55, 1, 90, 1, false, false,
     0.24, 1.1, 0.4, 8, 0.6},
    {"Salon", "a drawing room with a grand in it",
     1.7, 1.1, 0.8, 1.05, 0.65, 0.5, 1.1, 85, 1, false, false,
     0.25, 1.1, 0.4, 8, 0.5},
    {"Jazz Club", "low ceiling, close and dark",
     1.6, 1.3, 0.45, 0.95, 0.55, 0.6, 0.9, 100, 1, false, false,
     0.2, 0.8, 0.4, 5, 0.35},
    {"Chamber", "a small hall: clear and present",
     1.8, 1.1, 0.9, 1.05, 0.75, 0.5, 1.1, 85, 1, false, false,
     0.25, 1.3, 0.45, 10, 0.55},
    {"Scoring Stage", "wide, controlled, detailed",
     1.5, 1.3, 0.7, 1, 0.75, 0.6, 1, 85, 1, false, false,
     0.26, 1.5, 0.7, 14, 0.55},
    {"Chamber Hall", "a mid-size hall for solo piano",
     2, 1.1, 0.9, 1.1, 0.75, 0.5, 1.2, 80, 1, false, false,
     0.28, 1.8, 0.65, 16, 0.5},
    {"Opera House", "large but dry, voices first",
     1.7, 1.4, 1.1, 1, 0.65, 0.6, 1.3, 85, 1, false, false,
     0.26, 1.4, 0.9, 20, 0.45},
    {"Shoebox Hall", "narrow and tall: reflections from the sides",
     2.4, 1, 0.9, 1.15, 0.78, 0.45, 1.4, 75, 1, false, false,
     0.3, 2, 0.8, 18, 0.5},
    {"Concert Hall", "the classic concert sound",
     2, 1.2, 0.85, 1.15, 0.75, 0.5, 1.4, 75, 1, false, false,
     0.3, 2.3, 0.85, 22, 0.45},
    {"Modern Hall", "wide and clear, less bass",
     1.4, 1.3, 0.7, 1.05, 0.8, 0.6, 1.1, 85, 1, false, false,
     0.28, 1.9, 0.9, 20, 0.6},
    {"Bright Hall", "a hall that keeps its highs",
     2, 1.2, 0.9, 1.1, 0.9, 0.45, 1.3, 80, 1, false, false,
     0.3, 2.2, 0.85, 22, 0.8},
    {"Dark Hall", "a large, warm, soft hall",
     2, 1.3, 0.85, 1.25, 0.6, 0.6, 1.5, 70, 1, false, false,
     0.3, 2.5, 0.85, 25, 0.15},
    {"Large Hall", "a big, spacious hall",
     2.1, 1.3, 0.9, 1.2, 0.72, 0.5, 1.6, 70, 1, false, false,
     0.32, 3, 1, 30, 0.4},
    {"Chapel", "a small stone chapel",
     2.2, 0.9, 1.1, 1.15, 0.85, 0.3, 1.5, 80, 1, false, false,
     0.3, 2.2, 0.55, 20, 0.5},
    {"Church", "stone, long and bright-ish",
     2.5, 1, 1.1, 1.2, 0.85, 0.3, 1.8, 75, 1, false, false,
     0.3, 2.8, 0.8, 30, 0.45},
    {"Cathedral", "huge and very long",
     3, 1.1, 1.3, 1.3, 0.8, 0.3, 2.2, 70, 1, false, false,
     0.35, 4, 1, 45, 0.3},
    {"Plate", "dense, bright studio plate",
     1, 1, 1, 1.25, 0.8, 0, 1, 110, 1, true, false,
     0.25, 1.6, 0, 20, 0.8},
    {"Dark Plate", "a damped plate: smooth and soft",
     1, 1, 1, 1.15, 0.6, 0, 1, 110, 1, true, false,
     0.25, 1.3, 0, 15, 0.3},
    {"School Gym", "a big hard box: long, bright, fluttering",
     1.5, 1, 0.4, 0.95, 0.85, 0.15, 1.3, 85, 1, false, false,
     0.28, 2.6, 0.75, 15, 0.6},
    {"Banquet Hall", "wide and low, carpet and drapes: big but dry",
     1.6, 1, 0.2, 1, 0.55, 0.6, 1.2, 90, 1, false, false,
     0.24, 1.2, 0.75, 12, 0.35},
    {"Stadium", "open air: echoes off the far stands, little tail",
     1.3, 1, 0.25, 1, 0.6, 0.3, 0.6, 100, 40, false, true,
     0.3, 2.2, 1, 60, 0.4},
    {"Cavern", "vaster than a cathedral: very long, dark, smeared",
     2.2, 1.4, 0.8, 1.3, 0.6, 0.8, 2.2, 65, 8, false, false,
     0.35, 7, 1, 50, 0.3},
}};

// The order in which the types are shown, which is not the character order.
constexpr std::array<std::string_view, dsp::kRoomCount> kDisplayOrder = {
    "Ambience",     "Practice Room", "Small Room",   "Living Room",   "Wood Room",
    "Studio",       "Live Room",     "Salon",        "Jazz Club",     "Banquet Hall",
    "Chamber",      "Scoring Stage", "Chamber Hall", "Opera House",   "Shoebox Hall",
    "Concert Hall", "Modern Hall",   "Bright Hall",  "Dark Hall",     "Large Hall",
    "School Gym",   "Chapel",        "Church",       "Cathedral",     "Cavern",
    "Stadium",      "Plate",         "Dark Plate"};

// Matches by exact spelling, so a room renamed in one table must be renamed in the other. A name
// that is not found gives kRoomCount, one past the last real position.
std::size_t display_position(std::string_view name) {
  auto it = std::find(kDisplayOrder.begin(), kDisplayOrder.end(), name);
  return static_cast<std::size_t>(it - kDisplayOrder.begin());  // missing names sort last
}

std::vector<ReverbType> make_reverb_types() {
  std::vector<ReverbType> rows;
  // "Off" is pushed before the sorted rooms and stays at index 0. Its character 15 is Concert
  // Hall.
  rows.reserve(dsp::kRoomCount + 1);
  // "Off" carries amount 0 and the parameters' defaults for the other five settings.
  rows.push_back({"Off", "no reverb", 0.0, 1.6, 0.5, 12.0, 0.5, 15.0});
  std::vector<ReverbType> rooms;
  for (std::size_t i = 0; i < kRooms.size(); ++i) {
    const RoomShape& r = kRooms[i];
    // The character is the table position plus one and is fixed here, before sorting, so it
    // travels with its row. Banquet Hall, for example, keeps character 26 although it is shown as
    // the tenth room. Reordering kRooms would therefore change which room a stored character
    // selects.
    rooms.push_back({r.name, r.description, r.amount, r.decay_s, r.size, r.predelay_ms,
                     r.brightness, static_cast<double>(i + 1)});
  }
  // Being stable, the sort leaves rooms missing from kDisplayOrder in character order at the end.
  std::stable_sort(rooms.begin(), rooms.end(), [](const ReverbType& a, const ReverbType& b) {
    return display_position(a.name) < display_position(b.name);
  });
  rows.insert(rows.end(), rooms.begin(), rooms.end());
  return rows;
}

}  // namespace

namespace dsp {

std::span<const RoomShape> room_table() { return kRooms; }

const RoomShape* room_shape(uint32_t character) {
  // Characters count from 1, so 0 must be refused before the subtraction below, which would wrap
  // around in unsigned arithmetic. Callers have to handle the null result.
  if (character < 1 || character > kRoomCount) return nullptr;
  return &kRooms[character - 1];
}

const std::vector<ReverbType>& reverb_types() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls do no sorting.
  static const std::vector<ReverbType> types = make_reverb_types();
  return types;
}

}  // namespace dsp

std::optional<ReverbSpec> ReverbSpec::from_params(const Params& params) {
  double amount = params.get("reverb_amount");
  // Written as a negated comparison so that a NaN amount also counts as no reverb.
  if (!(amount > 0.0)) return std::nullopt;
  ReverbSpec spec;
  spec.amount = amount;
  spec.decay = params.get("reverb_decay");
  spec.size = params.get("reverb_size");
  // The parameter is in milliseconds and the spec in seconds: 22 becomes 0.022.
  spec.predelay = params.get("reverb_predelay") / 1000.0;
  spec.brightness = params.get("reverb_brightness");
  // Halves round away from zero; negatives become 0.
  spec.character = saturate_cast<uint32_t>(std::round(params.get("reverb_character")));
  return spec;
}

std::string ReverbSpec::debug_text() const {
  return fmt::format(
      "ReverbSpec {{ amount: {}, decay: {}, size: {}, predelay: {}, brightness: {}, "
      "character: {} }}",
      debug_number(amount), debug_number(decay), debug_number(size), debug_number(predelay),
      debug_number(brightness), character);
}

std::vector<double> ReverbSpec::ir(double sample_rate, uint64_t seed) const {
  const double fs = sample_rate;
  const double early_s = 0.076 * size + 0.014;
  // L + 1 samples; a negative or undefined length gives a single sample.
  const double length_s = std::min(1.1 * decay + predelay + early_s, 6.0);
  const int64_t last = std::max<int64_t>(saturate_cast<int64_t>(length_s * fs), 0);
  // With decay 2.3, predelay 0.022 and size 0.85, early_s is 0.0786 and the length 2.6306 s, so at
  // 48000 Hz last is 126268 and the buffer has 126269 samples. A decay of 7 would ask for over 7.7
  // s and is cut to 6.
  std::vector<double> out(static_cast<std::size_t>(last) + 1, 0.0);
  const auto inside = [&](int64_t i) { return i >= 0 && i <= last; };

  // The taps and the tail draw from this one generator in turn, so adding, removing or reordering
  // a draw changes everything after it for the same seed.
  Rng rng(seed);

  // Early reflections: taps spread over the early window, denser toward its end, falling off
  // with the square root of their time.
  const int64_t taps = std::max<int64_t>(saturate_cast<int64_t>(16.0 * size) + 8, 0);
  const double first_s = 0.002 + predelay;
  // Taps up to this time keep the full level of 0.7. With size 0.5 and no predelay it is 0.015 s,
  // and a tap at 0.054 s gets 0.7 * sqrt(0.015 / 0.054), about 0.37.
  const double w0 = 0.25 * early_s + first_s;
  for (int64_t i = 0; i < taps; ++i) {
    double u = rng.uniform();
    // Each tap is jittered within its own one of `taps` equal slots, which keeps the taps in time
    // order without regular spacing.
    double t = first_s + early_s * std::pow((static_cast<double>(i) + u) / static_cast<double>(taps), 1.2);
    int64_t at = saturate_cast<int64_t>(t * fs);
    // A tap beyond the end is dropped before its sign is drawn, so it uses one random number
    // instead of two.
    if (!inside(at)) continue;
    double v = rng.uniform();
    double level = 0.7 * std::min(std::sqrt(w0 / t), 1.0);
    // Adds rather than assigns, since two taps can fall on the same sample.
    out[static_cast<std::size_t>(at)] += v < 0.5 ? -level : level;
  }

  // Tail: noise through a one-pole low-pass whose cutoff falls as the tail decays.
  const int64_t s0 = saturate_cast<int64_t>((predelay + 0.35 * early_s) * fs);
  if (inside(s0)) {
    const double env_time = std::max(decay, 0.05) * fs;
    const double fc_floor = 4000.0 * brightness + 1200.0;
    // The cutoff starts at floor plus span and sinks toward the floor: at brightness 0.5, from
    // 10000 Hz to 3200 Hz.
    const double fc_span = 8000.0 * brightness + 2800.0;
    const double fc_time = 0.4 * decay * fs;
    const double fade = (0.02 * size + 0.01) * fs;
    const double two_pi = 2.0 * std::numbers::pi;
    double y = 0.0;
    for (int64_t i = s0; i <= last; ++i) {
      const double k = static_cast<double>(i - s0);
      const double g = std::exp(-6.9078 * k / env_time);  // 60 dB over the decay
      const double fc = fc_floor + fc_span * std::exp(-k / fc_time);
      const double m = std::exp(-two_pi * fc / fs);
      const double n = 2.0 * rng.uniform() - 1.0;
      // The decay envelope scales the noise going into the filter, not its output. The factor 1 -
      // m keeps the filter's gain at zero frequency at one while the cutoff moves.
      y = m * y + (1.0 - m) * g * n;
      // The linear fade-in starts from zero and lasts 20 ms at size 0.5, so the tail enters
      // gradually beneath the early taps it overlaps.
      out[static_cast<std::size_t>(i)] += 0.3 * std::min(k / fade, 1.0) * y;
    }
  }

  double energy = 0.0;
  for (double x : out) energy += x * x;
  // An all-zero response is returned as it is, avoiding a division by zero. Otherwise the squares
  // of the samples sum to one, whatever the decay or size.
  if (energy > 0.0) {
    const double norm = std::sqrt(energy);
    for (double& x : out) x /= norm;
  }
  return out;
}

}  // namespace melvark
