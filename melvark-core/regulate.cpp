/*
 * Parses tables of dB values by key and velocity, looks values up in them and smooths one along
 * the keyboard. The shape that parse insists on lets db index rows and columns without checks of
 * its own. Each accessor keeps its table in a function-local static, initialised once even when
 * threads race for the first call, and hands out a pointer into it.
 */
#include "melvark-core/regulate.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "melvark-core/voicing.h"

namespace melvark {

Result<Regulation> Regulation::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"velocities", "db"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 2, true);
  if (!f) return std::move(f).take_error();
  Regulation out;
  if (Status s = measured::decode(*(*f)[0], out.velocities); !s) return std::move(s).take_error();
  if (Status s = measured::decode(*(*f)[1], out.rows); !s) return std::move(s).take_error();
  // Without the test on velocities, 88 empty rows would match in width and db would read the front
  // of an empty row.
  const bool shaped = !out.velocities.empty() && out.rows.size() == 88 &&
                      std::all_of(out.rows.begin(), out.rows.end(), [&](const auto& row) {
                        return row.size() == out.velocities.size();
                      });
  if (!shaped) return fail("regulation table: 88 keys of one value per velocity expected");
  return out;
}

double Regulation::db(std::uint8_t key, double velocity) const {
  // Held before the subtraction, so a low key cannot wrap: key 5 reads row 0, key 60 row 39.
  const std::size_t row_index = std::clamp<unsigned>(key, 21, 108) - 21u;
  const std::vector<double>& row = rows[row_index];
  const std::size_t n = velocities.size();
  const std::size_t g = measured::upper_bound_count(velocities, velocity);
  if (g == 0) return row.front();
  if (g == n) return row[n - 1];
  // With velocities 40 and 80 holding -2 and 4 dB, velocity 50 gives f = 0.25 and -0.5 dB.
  const double f = (velocity - velocities[g - 1]) / (velocities[g] - velocities[g - 1]);
  return (1.0 - f) * row[g - 1] + f * row[g];
}

Regulation Regulation::evened(const Regulation& strike) {
  const std::size_t keys = strike.rows.size();
  Regulation out = strike;
  if (keys == 0) return out;
  std::vector<double> window;
  std::vector<double> medians(keys);
  for (std::size_t c = 0; c < strike.velocities.size(); ++c) {
    for (std::size_t i = 0; i < keys; ++i) {
      // The window shrinks at the keyboard's ends: row 0 sees rows 0 to 3, row 10 rows 7 to 13.
      const std::size_t first = i >= 3 ? i - 3 : 0;
      const std::size_t last = std::min(keys - 1, i + 3);
      window.clear();
      for (std::size_t r = first; r <= last; ++r) window.push_back(strike.rows[r][c]);
      std::sort(window.begin(), window.end());
      // For an even count this is the upper of the two middle values.
      medians[i] = window[window.size() / 2];
    }
    // A separate pass, as each mean needs the next row's median. An edge row stands in for its
    // missing neighbour: medians 3 and 6 in rows 0 and 1 make row 0 (3 + 3 + 6) / 3 = 4.
    for (std::size_t i = 0; i < keys; ++i) {
      const std::size_t below = i > 0 ? i - 1 : 0;
      const std::size_t above = std::min(keys - 1, i + 1);
      out.rows[i][c] = (medians[below] + medians[i] + medians[above]) / 3.0;
    }
  }
  return out;
}

namespace {

const Regulation* present(const std::optional<Regulation>& table) {
  return table ? &*table : nullptr;
}

}  // namespace

const Regulation* Regulation::strike() {
  static const std::optional<Regulation> table =
      measured::load_table<Regulation>("MELVARK_STRIKE", BuiltinTable::Strike, &parse);
  return present(table);
}

const Regulation* Regulation::strike_evened() {
  static const std::optional<Regulation> table = [] {
    // Calling strike() here loads the source table first if need be; without it this one stays
    // absent too.
    const Regulation* source = strike();
    return source ? std::optional<Regulation>(evened(*source)) : std::nullopt;
  }();
  return present(table);
}

const Regulation* Regulation::built_in() {
  static const std::optional<Regulation> table =
      measured::load_table<Regulation>("MELVARK_REGULATION", BuiltinTable::Regulation, &parse);
  return present(table);
}

const Regulation* Regulation::top_level() {
  static const std::optional<Regulation> table =
      measured::load_table<Regulation>("MELVARK_TOP_LEVEL", BuiltinTable::TopLevel, &parse);
  return present(table);
}

}  // namespace melvark
