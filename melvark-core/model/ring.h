// The slow ring of held notes as measured key by key: slow-stage slopes per partial, the level
// where the ring takes over, and how far the upper partials ring on under the fundamental.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

struct RingTable {
  std::vector<double> velocities;  // ascending, never empty
  // [key index 0..87][layer][partial n - 1]: slow-stage slope in dB/s; absent = not measured.
  std::vector<std::vector<std::vector<std::optional<double>>>> late;
  // [key index][layer]: offset in dB of the takeover level.
  std::vector<std::vector<double>> after;

  bool operator==(const RingTable&) const = default;

  static Result<RingTable> parse(std::string_view text);

  // Slow-stage amplitude decay rate of partial n (from 1) in 1/s; none where not measured.
  std::optional<double> sigma(std::uint8_t key, double velocity, std::uint32_t n) const;
  // Takeover-level offset in dB; 0 when nothing is known.
  double after_db(std::uint8_t key, double velocity) const;

  // Process-wide tables, loaded on first use; nullptr when absent.
  static const RingTable* grands();
  static const RingTable* grands_b();
};

struct RingTone {
  // [key index 0..87][partial position, 0 = fundamental]: dB relative to the fundamental.
  std::vector<std::vector<double>> partials;

  bool operator==(const RingTone&) const = default;

  static Result<RingTone> parse(std::string_view text);

  // min(value, 0) at a key and partial position; 0 outside the table.
  double at(std::uint8_t key, std::size_t position) const;

  static const RingTone* table();
};

}  // namespace melvark
