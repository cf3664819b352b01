// Measured voicing of recorded grands: partial frequencies, levels and two-stage decays per
// measured key and velocity layer; the soft-end touch table; and the one rule by which every
// measured table is loaded once per process, from its built-in text or an override file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "melvark-core/data/builtin_tables.h"
#include "melvark-core/formats/json.h"
#include "melvark-core/result.h"

namespace melvark {

// Two-stage decay of one partial: a prompt stage `prompt_ratio` times faster than the slow
// after stage, which takes over `after_db` below the strike.
struct Decay {
  double sigma_after = 0;   // 1/s
  double prompt_ratio = 1;  // >= 1 in measured data
  double after_db = 0;
  bool operator==(const Decay&) const = default;
};

// What was measured of one partial of one strike; the note model corrects it in place.
struct Measured {
  double amp_db = 0;
  double sigma_after = 0;
  double prompt_ratio = 1;
  double after_db = 0;
  bool operator==(const Measured&) const = default;
};

// Levels per layer, per partial (partial 1 first); absent where not measured.
using LayerLevels = std::vector<std::vector<std::optional<double>>>;

struct NoteData {
  std::vector<double> freq;  // Hz, partial 1 first; not always ascending
  LayerLevels amp_db;
  std::vector<std::vector<std::optional<Decay>>> decay;
  bool operator==(const NoteData&) const = default;
};

struct Voicing {
  std::vector<double> velocities;                     // as read; ascending in measured data
  std::vector<std::pair<std::uint8_t, NoteData>> notes;  // ascending key, never empty

  bool operator==(const Voicing&) const = default;

  // Reads a base text and, when given, an overlay whose notes replace or join the base's.
  static Result<Voicing> parse_with(std::string_view base, std::optional<std::string_view> top);
  // Levels below -300 dB (placeholders for unmeasured partials) become absent with their decay.
  static Voicing cleaned(const Voicing& source);
  // Decays of keys above 80 averaged with their neighbouring notes, in the log of the rates.
  static Voicing evened(const Voicing& source);

  // Level of partial n (from 1) at a velocity; a layer lacking the partial counts 30 dB below
  // the other.
  static std::optional<double> amp(const LayerLevels& layers, std::span<const double> velocities,
                                   double velocity, std::uint32_t n);
  // Decay at one layer, interpolated along the log of the frequency.
  static std::optional<Decay> decay_layer(const NoteData& note, std::size_t layer, double freq_hz);
  static std::optional<Decay> decay_at(const NoteData& note, std::span<const double> velocities,
                                       double velocity, double freq_hz);
  // Partial n of any key, interpolated between the measured keys around it.
  std::optional<Measured> partial(std::uint8_t key, double velocity, std::uint32_t n,
                                  double freq_hz) const;

  // Process-wide tables, loaded on first use; nullptr when absent.
  static const Voicing* c5();
  static const Voicing* c5_top();
  static const Voicing* c5_top_b();
  static const Voicing* every_key();
  static const Voicing* c5_clean();
  static const Voicing* c5_evened();
  static const Voicing* c5_top_clean();
  static const Voicing* c5_top_evened();
  static const Voicing* c5_clean_evened();
  static const Voicing* c5_top_b_evened();
  static const Voicing* c5_top_clean_evened();
};

namespace voicing {

// Level offsets below the softest voicing layer, by key, strength and partial.
struct Touch {
  std::vector<double> velocities;
  std::vector<std::vector<std::vector<double>>> rows;  // key 21 first, then layer, then partial
  double top = 0;  // strength from which the table no longer applies

  bool operator==(const Touch&) const = default;

  // Reads the text and keeps it only with 88 rows and at least one velocity.
  static Result<Touch> parse(std::string_view text);
  static const Touch* table();

  // Offset in dB for partial n (from 1); 0 where the table has nothing to say.
  double db(std::uint8_t key, double strength, std::uint32_t n) const;
};

}  // namespace voicing

// Pieces shared by the readers of every measured table.
namespace measured {

// The count of leading entries not greater than x, by halving; on an ascending list the
// upper bound. A NaN counts nothing.
template <typename At>
std::size_t upper_bound_count(std::size_t size, double x, At at) {
  if (size == 0) return 0;
  std::size_t base = 0;
  while (size > 1) {
    std::size_t half = size / 2;
    if (x >= at(base + half)) base += half;
    size -= half;
  }
  return base + (x >= at(base) ? 1 : 0);
}
inline std::size_t upper_bound_count(std::span<const double> list, double x) {
  return upper_bound_count(list.size(), x, [&](std::size_t i) { return list[i]; });
}

// e^(ln a + t (ln b - ln a)): rates and ratios blend in their logarithms.
double geometric(double a, double b, double t);

// Where a value falls on an ascending axis: lower entry, upper entry and the fraction between
// them; held at the ends.
struct AxisPosition {
  std::size_t lower = 0;
  std::size_t upper = 0;
  double fraction = 0;
};
AxisPosition axis_position(std::span<const double> axis, double x);

// The text of a table: the file that `variable` names when it is set and the file reads as
// UTF-8, else the built-in text. `variable` may be null (no override possible).
std::optional<std::string> table_text(const char* variable, BuiltinTable builtin);

// What the process's measured tables were read from besides the program's own texts: one line
// "VARIABLE hash" per override text read so far (a 64-bit FNV-1a of the text, in hex), sorted by
// variable; empty when every table is built in. Anything kept across processes that was worked
// out from notes (the level law, the velocity levels) must be told apart by it, as the program
// file tells the built-in texts apart.
std::string overrides_read();
// Notes that `variable`'s override text was read; table_text does it for every table.
void note_override(std::string_view variable, std::string_view text);

// Loads one table by the common rule: any failure to read it leaves it absent, silently.
template <typename T>
std::optional<T> load_table(const char* variable, BuiltinTable builtin,
                            Result<T> (*parse)(std::string_view)) {
  std::optional<std::string> text = table_text(variable, builtin);
  if (!text) return std::nullopt;
  Result<T> table = parse(*text);
  if (!table) return std::nullopt;
  return std::move(*table);
}

// A MIDI key written as a decimal string with an optional leading "+"; the error texts are
// those of an unsigned 8-bit integer conversion.
Result<std::uint8_t> key_number(std::string_view text);

// Strict JSON (no byte-order mark, no repeated key, nothing after the value); errors read
// "{} at line {} column {}" where the position is known.
Result<Json> parse_json(std::string_view text);

// A record given as an object (fields by name, unknown names skipped) or, with `array_form`,
// as an array in field order. The first `required` fields must be there; a later one that is
// missing comes back null.
Result<std::vector<const Json*>> record_fields(const Json& json,
                                               std::span<const std::string_view> names,
                                               std::size_t required, bool array_form);

// The largest magnitude any measured number may have; beyond it the table is refused.
inline constexpr double kMaxMeasured = 1e6;

Status decode(const Json& json, double& out);
Status decode(const Json& json, Decay& out);

template <typename T>
Status decode(const Json& json, std::optional<T>& out);
template <typename T>
Status decode(const Json& json, std::vector<T>& out);
template <typename T, std::size_t N>
Status decode(const Json& json, std::array<T, N>& out);

template <typename T>
Status decode(const Json& json, std::optional<T>& out) {
  if (json.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (Status s = decode(json, value); !s) return s;
  out = std::move(value);
  return {};
}

template <typename T>
Status decode(const Json& json, std::vector<T>& out) {
  if (!json.is_array()) return fail("invalid type: {}, expected a sequence", json.type_name());
  out.clear();
  out.reserve(json.size());
  for (const Json& item : json) {
    T value{};
    if (Status s = decode(item, value); !s) return s;
    out.push_back(std::move(value));
  }
  return {};
}

template <typename T, std::size_t N>
Status decode(const Json& json, std::array<T, N>& out) {
  if (!json.is_array()) return fail("invalid type: {}, expected an array of {}", json.type_name(), N);
  if (json.size() != N) return fail("invalid length {}, expected an array of {}", json.size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    if (Status s = decode(json[i], out[i]); !s) return s;
  }
  return {};
}

// Decodes field i of a record when it is there; a missing optional field leaves `out` as is.
template <typename T>
Status decode_field(const std::vector<const Json*>& fields, std::size_t i, T& out) {
  if (fields[i] == nullptr) return {};
  return decode(*fields[i], out);
}

}  // namespace measured
}  // namespace melvark
