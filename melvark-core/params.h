// The instrument's named sound parameters: the fixed table of 141 rows, the parameter set
// `Params` with its per-key curves, and the built-in piano presets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

// One row of the parameter table. The names are the external vocabulary of presets, command
// lines, sliders and OSC, so they never change.
struct ParamSpec {
  std::string_view name;
  std::string_view help;
  double min;
  double max;
  double default_value;
};

inline constexpr std::size_t kParamCount = 141;

// Constant for the life of the process; read from any thread without locking.
extern const std::array<ParamSpec, kParamCount> kParamTable;

// A per-key curve has one bar at each C from C1 to C8.
inline constexpr std::size_t kCurveBars = 8;
inline constexpr std::array<std::uint8_t, kCurveBars> kCurveKeys = {24, 36, 48, 60, 72, 84, 96, 108};
using CurveBars = std::array<double, kCurveBars>;

// The only parameters that take a curve, in the order the error message lists them.
inline constexpr std::array<std::string_view, 7> kCurveParams = {
    "hardness", "strike", "aftersound", "sustain", "damper", "velocity_brightness", "knock"};

struct CurveEntry {
  std::size_t index;  // row of the parameter table
  CurveBars bars;     // offsets in the parameter's own unit, never all zero
  bool operator==(const CurveEntry&) const = default;
};

// One item of `Params::iter`.
struct ParamValue {
  std::size_t index;
  const ParamSpec& spec;
  double value;
};

// The complete sound settings of one instrument. Every value is finite and inside its row's
// range; curves are kept in ascending order of index, at most one per parameter.
class Params {
 public:
  // Every table default, no curves.
  Params();

  // Row of a name after the aliases (`room`, `reverb_mix`, `room_size`); exact and case-sensitive.
  static std::optional<std::size_t> index(std::string_view name);

  // For names the program itself spells: an unknown name stops the program.
  double get(std::string_view name) const;
  double value(std::size_t index) const { return values_[index]; }
  const std::array<double, kParamCount>& values() const { return values_; }
  const std::vector<CurveEntry>& curves() const { return curves_; }

  // For names a user typed: failures come back as messages and leave the set unchanged.
  Status set(std::string_view name, double value);

  // (row, value) for every row in order. A plain list: clang 14 cannot compile the standard
  // library's iota view of g++ 12.
  std::vector<ParamValue> iter() const {
    std::vector<ParamValue> rows;
    rows.reserve(kParamCount);
    for (std::size_t i = 0; i < kParamCount; ++i) rows.push_back({i, kParamTable[i], values_[i]});
    return rows;
  }

  std::optional<CurveBars> curve(std::string_view name) const;
  Status set_curve(std::string_view name, const CurveBars& bars);

  // The values at one MIDI key with every curve applied; the result has no curves.
  Params on_key(std::uint8_t key) const;

  // Command-line texts "key=value" and "knob=b1,...,b8".
  Status apply_override(std::string_view text);
  Status apply_curve(std::string_view text);

  // A copy with the macros `tone` and `resonance_mix` expanded into the knobs they drive. The
  // macros keep their values, so resolving twice applies them twice.
  Params resolved() const;

  double output_gain_db() const;

  // Stable text of the whole set; other code puts it into cache keys.
  std::string debug_text() const;

  bool operator==(const Params&) const = default;

 private:
  std::array<double, kParamCount> values_;
  std::vector<CurveEntry> curves_;
};

namespace params {

struct PresetInfo {
  std::string_view name;
  std::string_view description;
};

// The built-in piano presets in their listing order.
std::span<const PresetInfo> presets();

// A built-in preset by exact name; not resolved.
Result<Params> preset(std::string_view name);

}  // namespace params
}  // namespace melvark
