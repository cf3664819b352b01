/*
 * Turns JSON text into a table of dB values and interpolates it. Parsing checks the nested sizes
 * once, and the readers index the arrays relying on that check. The offsets are read in two steps:
 * `curve` blends the table over key and velocity, then `at` reads the blended curve at a partial's
 * ratio, so one curve can serve a whole note. The shared tables are loaded once and handed out as
 * pointers that are null when there is no table.
 */
#include "melvark-core/model/tonematch.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "melvark-core/model/voicing.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

Result<ToneMatch> ToneMatch::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"keys", "velocities", "ratios", "db", "level"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  // Four fields are required and `level` may be left out. The text may also be an array of four or
  // five elements in the order of kNames.
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 4, true);
  if (!f) return std::move(f).take_error();
  ToneMatch out;
  if (Status s = measured::decode_field(*f, 0, out.keys); !s) return std::move(s).take_error();
  if (Status s = measured::decode_field(*f, 1, out.velocities); !s) return std::move(s).take_error();
  if (Status s = measured::decode_field(*f, 2, out.ratios); !s) return std::move(s).take_error();
  if (Status s = measured::decode_field(*f, 3, out.db); !s) return std::move(s).take_error();
  if (Status s = measured::decode_field(*f, 4, out.level_db); !s) return std::move(s).take_error();

  const std::size_t nk = out.keys.size(), nv = out.velocities.size(), nr = out.ratios.size();
  // `curve` indexes db with positions taken from the three axes and no bounds check, so a short
  // row let through here would be read past its end there.
  auto db_shaped = [&] {
    return out.db.size() == nk && std::all_of(out.db.begin(), out.db.end(), [&](const auto& k) {
             return k.size() == nv && std::all_of(k.begin(), k.end(), [&](const auto& v) {
                      return v.size() == nr;
                    });
           });
  };
  // Levels are optional as a whole: either none, or a full row of velocities for each key.
  auto level_shaped = [&] {
    return out.level_db.empty() ||
           (out.level_db.size() == nk &&
            std::all_of(out.level_db.begin(), out.level_db.end(),
                        [&](const auto& k) { return k.size() == nv; }));
  };
  if (nk == 0 || nv == 0 || nr == 0 || !db_shaped() || !level_shaped()) {
    return fail("tone match table: empty or inconsistent");
  }
  return out;
}

double ToneMatch::level(std::uint8_t key, double velocity) const {
  if (level_db.empty()) return 0.0;
  const measured::AxisPosition k = measured::axis_position(keys, key);
  const measured::AxisPosition v = measured::axis_position(velocities, velocity);
  const double f = k.fraction, t = v.fraction;
  // The two fractions weigh four corners: halfway in both key and velocity, each corner counts a
  // quarter.
  const auto& lo = level_db[k.lower];
  const auto& hi = level_db[k.upper];
  return (1 - f) * ((1 - t) * lo[v.lower] + t * lo[v.upper]) +
         f * ((1 - t) * hi[v.lower] + t * hi[v.upper]);
}

std::vector<double> ToneMatch::curve(std::uint8_t key, double velocity) const {
  const measured::AxisPosition k = measured::axis_position(keys, key);
  const measured::AxisPosition v = measured::axis_position(velocities, velocity);
  const double f = k.fraction, t = v.fraction;
  const auto& lo_lo = db[k.lower][v.lower];
  const auto& lo_hi = db[k.lower][v.upper];
  const auto& hi_lo = db[k.upper][v.lower];
  const auto& hi_hi = db[k.upper][v.upper];
  std::vector<double> out(ratios.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = (1 - f) * ((1 - t) * lo_lo[i] + t * lo_hi[i]) + f * ((1 - t) * hi_lo[i] + t * hi_hi[i]);
  }
  return out;
}

double ToneMatch::at(std::span<const double> curve, double ratio) const {
  if (curve.empty()) return 0.0;
  // A curve of another length than the ratios is read as far as it goes.
  auto value = [&](std::size_t i) { return curve[std::min(i, curve.size() - 1)]; };
  const std::size_t n = ratios.size();
  // g counts the entries the ratio has passed: 0 holds the first value, n holds the last, and
  // otherwise the ratio lies between entries g - 1 and g.
  const std::size_t g = measured::upper_bound_count(ratios, ratio);
  if (g == 0) return value(0);
  if (g >= n) return value(n - 1);
  // Equal intervals count equally: between entries 2 and 8 a ratio of 4 gives log 2 / log 4 = 0.5,
  // halfway.
  const double u = pmath::log(ratio / ratios[g - 1]) / pmath::log(ratios[g] / ratios[g - 1]);
  return (1 - u) * value(g - 1) + u * value(g);
}

namespace {

const ToneMatch* present(const std::optional<ToneMatch>& table) {
  return table ? &*table : nullptr;
}

}  // namespace

const ToneMatch* ToneMatch::c5() {
  // The first call fills this, and the language makes concurrent first callers wait for it; later
  // calls return the same pointer without loading again.
  static const std::optional<ToneMatch> table =
      measured::load_table<ToneMatch>("MELVARK_TONE_MATCH", BuiltinTable::ToneMatch, &parse);
  return present(table);
}

const ToneMatch* ToneMatch::even() {
  static const std::optional<ToneMatch> table =
      measured::load_table<ToneMatch>("MELVARK_TONE_EVEN", BuiltinTable::ToneEven, &parse);
  return present(table);
}

}  // namespace melvark
