// How loud the piano is at each velocity, measured by rendering: three keys struck at nine
// velocities through a fresh dry engine, each strike's loudest 0.4 s of K-weighted power, and a
// table of 128 levels relative to velocity 127. Results are kept in a process-wide map and in
// one cache file per parameter set in the temporary folder (`melvark-dynamics`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/render/render.h"

namespace melvark {

class Params;

// Level in dB per MIDI velocity relative to velocity 127: entry 127 is 0, entry 0 equals entry 1,
// and the table never falls from one velocity to the next.
using Levels = std::array<double, 128>;

namespace dynamics {

inline constexpr std::array<uint8_t, 3> kKeys = {36, 60, 84};
inline constexpr std::array<uint8_t, 9> kAnchors = {1, 12, 24, 40, 56, 72, 88, 108, 127};
inline constexpr double kStrikeS = 0.8;    // strike i starts at i x 0.8 s
inline constexpr double kReleaseS = 0.45;  // and its key is let go 0.45 s later
inline constexpr double kTailS = 0.6;
inline constexpr double kWindowS = 0.4;
inline constexpr double kHopS = 0.01;
inline constexpr double kSpanS = 0.6;
inline constexpr double kNoRoomDb = -300.0;
// The memory map holds at most this many parameter sets.
inline constexpr std::size_t kMemoryEntries = 64;

// The measured levels of a parameter set (the caller's set is not changed), from the memory map,
// the cache file or a new measurement. Never fails. Slow the first time: run it away from the
// sound thread.
std::shared_ptr<const Levels> levels(const Params& params, double sample_rate,
                                     QualityLevel quality, uint64_t seed);

// `params` with the parameters that change neither the sound's dynamics nor the measurement
// (dynamics, reverb, gains, equaliser, presence) set to their defaults.
Params reset(const Params& params);

// "{debug text of the reset set}|{sample rate}|{quality}|{seed}"; `reset_params` already reset.
std::string key_text(const Params& reset_params, double sample_rate, QualityLevel quality,
                     uint64_t seed);

// The cache file of a key: `melvark-dynamics/<16 hex digits>.levels` in the temporary folder,
// the digits `file_hash` of the key, followed, when tables were read from override files, by a
// line feed and `measured::overrides_read()` (the levels follow from the tables as well).
// None when the running program file cannot be examined or no private cache folder is usable.
std::optional<std::filesystem::path> kept_file(std::string_view key);

// The cache file's name stem: SipHash-1-3 (keys 0) over the key, 0xFF, the program file's size
// and last-write time (100 ns since 1601, both 8 bytes little-endian), "1.0.0" and 0xFF.
uint64_t file_hash(std::string_view key, uint64_t program_size, uint64_t program_time);

// SipHash-1-3 with both keys 0.
uint64_t siphash13(std::span<const std::byte> data);

// A cache file's bytes: the key, a line feed and the 128 levels as little-endian doubles.
std::vector<std::byte> file_content(std::string_view key, const Levels& table);
// The levels of a cache file when it is valid for the key: exactly key + 1025 bytes long, with
// the key before its first line feed.
std::optional<Levels> read_file(const std::filesystem::path& file, std::string_view key);

// Renders the three keys and builds the table. `reset_params` already reset.
Levels measure(const Params& reset_params, double sample_rate, QualityLevel quality,
               uint64_t seed);

// The nine strike levels (dB) of one key's rendered K-weighted power (`power` per sample).
std::array<double, 9> strike_levels(std::span<const double> power, double sample_rate);

// The table from the three keys' strike levels: anchors relative to the hardest strike, averaged,
// made non-decreasing from the top and interpolated linearly between anchor velocities.
Levels table(std::span<const std::array<double, 9>> rows);

// Entries in the memory map now (for tests).
std::size_t kept_in_memory();

// The level law a piano engine works out when it is built (per key, the early level in dB at
// its five velocities: 440 notes), kept as the levels are, so that an engine built again from
// the same settings reads it instead: in a process-wide map of at most kMemoryEntries laws, and
// in a cache file `<16 hex digits>.law` in the same folder, named by `file_hash` of the key.
// `key` must name everything the law follows from; `compute` runs only when neither holds it.
// Never fails: a cache that cannot be read or written only costs a computation.
using LawRows = std::array<std::array<double, 5>, 88>;
std::shared_ptr<const LawRows> kept_law(std::string_view key,
                                        const std::function<LawRows()>& compute);

// The law cache file of a key, or none as for `kept_file`.
std::optional<std::filesystem::path> kept_law_file(std::string_view key);
// A law cache file's bytes: the key, a line feed and the 440 levels as little-endian doubles,
// key by key; and the law of such a file when it is valid for the key (exact length, the key
// before the first line feed, every level finite).
std::vector<std::byte> law_file_content(std::string_view key, const LawRows& law);
std::optional<LawRows> read_law_file(const std::filesystem::path& file, std::string_view key);

// Laws in the memory map now (for tests).
std::size_t laws_in_memory();

}  // namespace dynamics
}  // namespace melvark
