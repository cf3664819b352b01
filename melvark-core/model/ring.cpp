/*
 * Parses ring tables from JSON text and answers lookups in them by key, velocity and partial.
 * Parsing checks the outer shape alone, so the lookups test the inner rows themselves and treat a
 * short row as a missing value. The velocity lookups of RingTable share one blending helper, which
 * is told how to read a layer and copes with gaps. The accessors for the built-in tables load on
 * first call and hand out a pointer to static storage.
 */
#include "melvark-core/model/ring.h"

#include <algorithm>
#include <utility>

#include "melvark-core/model/voicing.h"

namespace melvark {
namespace {

constexpr double kDbPerNeper = 8.685889638065035;  // 20 / ln 10

// The value at a velocity from layer values that may be missing: linear between the two layers
// around it when both have one, the one that has it otherwise, held at the end layers.
template <typename LayerValue>
std::optional<double> at_velocity(const std::vector<double>& velocities, double v,
                                  LayerValue layer) {
  const std::size_t count = velocities.size();
  const std::size_t i = measured::upper_bound_count(velocities, v);
  if (count == 0) return std::nullopt;
  // These two returns also keep i - 1 and i inside the vector below. A gap in an end layer stays a
  // gap; the next layer does not stand in for it.
  if (i == 0) return layer(0);
  if (i == count) return layer(count - 1);
  const std::optional<double> a = layer(i - 1);
  const std::optional<double> b = layer(i);
  if (a && b) {
    // With layers at 40 and 80 and v = 50, t is 0.25, so values of -8 and -4 blend to -7.
    const double t = (v - velocities[i - 1]) / (velocities[i] - velocities[i - 1]);
    return *a + (*b - *a) * t;
  }
  return a ? a : b;
}

}  // namespace

Result<RingTable> RingTable::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"velocities", "late", "after"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 3, true);
  if (!f) return std::move(f).take_error();
  RingTable out;
  if (Status s = measured::decode(*(*f)[0], out.velocities); !s) return std::move(s).take_error();
  if (Status s = measured::decode(*(*f)[1], out.late); !s) return std::move(s).take_error();
  if (Status s = measured::decode(*(*f)[2], out.after); !s) return std::move(s).take_error();
  // The row count of `after` is not tested here, which is why after_db checks it.
  if (out.late.size() != 88 || out.velocities.empty()) {
    return fail("ring table: 88 keys and at least one velocity expected");
  }
  return out;
}

std::optional<double> RingTable::sigma(std::uint8_t key, double velocity, std::uint32_t n) const {
  if (key < 21 || key > 108 || n == 0) return std::nullopt;
  const auto& row = late[key - 21u];
  const std::optional<double> slope =
      at_velocity(velocities, velocity, [&](std::size_t layer) -> std::optional<double> {
        // n counts from 1, so n equal to the row size is the last entry.
        if (layer >= row.size() || n > row[layer].size()) return std::nullopt;
        return row[layer][n - 1];
      });
  if (!slope) return std::nullopt;
  // Dividing by -8.686 turns dB/s into an amplitude rate: -8.686 dB/s becomes 1 per second. The
  // cap at -0.01 makes a flat or rising slope decay too, at about 0.00115 per second.
  return std::min(*slope, -0.01) / -kDbPerNeper;
}

double RingTable::after_db(std::uint8_t key, double velocity) const {
  if (key < 21 || key - 21u >= after.size()) return 0.0;
  const auto& row = after[key - 21u];
  const std::optional<double> value =
      at_velocity(velocities, velocity, [&](std::size_t layer) -> std::optional<double> {
        if (layer >= row.size()) return std::nullopt;
        return row[layer];
      });
  return value.value_or(0.0);
}

const RingTable* RingTable::grands() {
  // Initialised once, even with several threads calling; a failed load therefore stays nullptr for
  // the life of the process.
  static const std::optional<RingTable> table =
      measured::load_table<RingTable>("MELVARK_RING", BuiltinTable::Ring, &parse);
  return table ? &*table : nullptr;
}

const RingTable* RingTable::grands_b() {
  static const std::optional<RingTable> table =
      measured::load_table<RingTable>("MELVARK_RING_B", BuiltinTable::RingB, &parse);
  return table ? &*table : nullptr;
}

Result<RingTone> RingTone::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"partials"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 1, true);
  if (!f) return std::move(f).take_error();
  RingTone out;
  if (Status s = measured::decode(*(*f)[0], out.partials); !s) return std::move(s).take_error();
  if (out.partials.size() != 88) return fail("ring tone table: 88 keys expected");
  return out;
}

double RingTone::at(std::uint8_t key, std::size_t position) const {
  if (key < 21 || key > 108) return 0.0;
  const std::size_t row = key - 21u;
  // Positions count from 0 here, while sigma counts partials from 1.
  if (row >= partials.size() || position >= partials[row].size()) return 0.0;
  return std::min(partials[row][position], 0.0);
}

const RingTone* RingTone::table() {
  static const std::optional<RingTone> table =
      measured::load_table<RingTone>("MELVARK_RING_TONE", BuiltinTable::RingTone, &parse);
  return table ? &*table : nullptr;
}

}  // namespace melvark
