/*
 * Turns a JSON table of measured keys and velocity layers into a Ping, and blends it for keys and
 * velocities in between. parse checks that every note has a layer per velocity and an element per
 * band, and sorts the notes; at relies on both when it searches and indexes without checks of its
 * own. c5 runs parse through the table loader once and shares the constant result.
 */
#include "melvark-core/model/ping.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "melvark-core/model/voicing.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

Result<Ping> Ping::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"velocities", "bands", "notes"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  // The fields are read as pointers in the order of kNames, so the parsed document must outlive
  // their use below.
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 3, true);
  if (!f) return std::move(f).take_error();
  Ping out;
  if (Status s = measured::decode(*(*f)[0], out.velocities); !s) return std::move(s).take_error();
  if (Status s = measured::decode(*(*f)[1], out.bands); !s) return std::move(s).take_error();
  const Json& notes = *(*f)[2];
  if (!notes.is_object()) return fail("invalid type: {}, expected a map of notes", notes.type_name());

  // Keys in plain string order, as the map holds them.
  std::vector<std::pair<std::string, Layers>> read;
  for (const auto& [key, value] : notes.items()) {
    Layers layers;
    if (Status s = measured::decode(value, layers); !s) return std::move(s).take_error();
    read.emplace_back(key, std::move(layers));
  }
  for (auto& [key, layers] : read) {
    const bool shaped =
        layers.size() == out.velocities.size() &&
        std::all_of(layers.begin(), layers.end(),
                    [&](const auto& layer) { return layer.size() == out.bands.size(); });
    if (!shaped) {
      return fail("ping table: key {} does not have {} layers of {} bands", key,
                  out.velocities.size(), out.bands.size());
    }
    Result<std::uint8_t> number = measured::key_number(key);
    if (!number) return std::move(number).take_error();
    out.notes.emplace_back(*number, std::move(layers));
  }
  // String order puts "108" before "21"; the search in at needs ascending numbers.
  std::stable_sort(out.notes.begin(), out.notes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (out.notes.empty() || out.velocities.empty()) return fail("ping table: no notes");
  return out;
}

std::vector<Ping::Band> Ping::at(std::uint8_t key, double velocity) const {
  std::vector<Band> out;
  if (notes.empty() || velocities.empty()) return out;

  const std::size_t note_count = notes.size();
  const std::size_t j = measured::upper_bound_count(
      note_count, static_cast<double>(key),
      [&](std::size_t i) { return static_cast<double>(notes[i].first); });
  std::size_t lower_note, upper_note;
  double f = 0;
  if (j > 0 && j < note_count) {
    lower_note = j - 1;
    upper_note = j;
    // For measured keys 48 and 60, key 51 gives f = 3 / 12 = 0.25.
    f = (static_cast<double>(key) - notes[lower_note].first) /
        (static_cast<double>(notes[upper_note].first) - notes[lower_note].first);
  } else {
    lower_note = upper_note = j == 0 ? 0 : note_count - 1;
  }

  const std::size_t layer_count = velocities.size();
  const std::size_t i = measured::upper_bound_count(velocities, velocity);
  std::size_t lower_layer = 0;
  double g = 0;
  if (i == 0) {
    lower_layer = 0;
  } else if (i < layer_count) {
    lower_layer = i - 1;
    g = (velocity - velocities[i - 1]) / (velocities[i] - velocities[i - 1]);
  } else {
    lower_layer = layer_count - 1;
  }
  // At the last layer both indices coincide; wherever g is 0 the upper corners weigh nothing.
  const std::size_t upper_layer = std::min(lower_layer + 1, layer_count - 1);

  struct Corner {
    const Layers* note;
    std::size_t layer;
    double weight;
  };
  // The weights sum to 1: f = 0.25 and g = 0.5 give 0.375, 0.375, 0.125 and 0.125.
  const Corner corners[4] = {
      {&notes[lower_note].second, lower_layer, (1 - f) * (1 - g)},
      {&notes[lower_note].second, upper_layer, (1 - f) * g},
      {&notes[upper_note].second, lower_layer, f * (1 - g)},
      {&notes[upper_note].second, upper_layer, f * g},
  };
  for (std::size_t b = 0; b < bands.size(); ++b) {
    double power = 0;
    double log_time = 0;
    for (const Corner& c : corners) {
      if (!(c.weight > 0)) continue;
      const Element& e = (*c.note)[c.layer][b];
      // A missing element drops out without rescaling the other weights, so the band's power
      // falls: a single corner of weight 0.375 at 20 dB gives 100 x 0.375 = 37.5.
      if (!e) continue;
      const double a = pmath::pow(10.0, (*e)[0] / 10.0) * c.weight;
      power += a;
      // The floor of 0.001 s keeps the logarithm finite for a ring time of zero.
      log_time += pmath::log(std::max((*e)[1], 0.001)) * a;
    }
    if (power > 1e-12) {
      out.push_back(Band{bands[b][0], bands[b][1], power, pmath::exp(log_time / power)});
    }
  }
  return out;
}

const Ping* Ping::c5() {
  // An empty result is kept as well, so the answer then stays null for the life of the process.
  static const std::optional<Ping> table =
      measured::load_table<Ping>("MELVARK_PING", BuiltinTable::Ping, &parse);
  return table ? &*table : nullptr;
}

}  // namespace melvark
