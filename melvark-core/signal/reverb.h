// Room impulse responses: a shoebox model (mirror-image early reflections heard by two cardioid
// microphones, octave-band noise tail) for the named room shapes, the plain generator otherwise.
// Results are remembered process-wide, since every engine rebuild asks for the same room again,
// and kept on disk in the modal responses' cache folder, since every start asks for it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/rng.h"

namespace melvark {

// An immutable set of room responses, shared by reference count. Either two responses (left,
// right; no cross paths) or four of equal length: left source to left microphone, left source
// to right microphone, right source to left microphone, right source to right microphone.
struct Irs {
  std::vector<std::vector<float>> responses;
};

namespace reverb {

inline constexpr std::size_t kBands = 9;
// Octave-band centres, 63 Hz to 16 kHz.
inline constexpr std::array<double, kBands> kBandCentresHz = {63,   125,  250,  500,  1000,
                                                              2000, 4000, 8000, 16000};
// The memo keeps the responses of this many distinct rooms, oldest dropped first.
inline constexpr std::size_t kMemoEntries = 6;

// The responses of a room for these settings, sample rate and seed. Callable from any thread;
// settings that differ only in amount share one result.
std::shared_ptr<const Irs> irs(const ReverbSpec& spec, double sample_rate, uint64_t seed);

// The bytes a room's responses are kept as on disk (the response count, each response's length,
// as u64, then the samples as f32, all little-endian), and the responses read back from them:
// none unless there are two, or four of one length, every sample finite and no byte left over.
std::vector<std::byte> cache_bytes(const Irs& irs);
std::optional<Irs> from_cache_bytes(std::span<const std::byte> bytes);
// The file a room is kept in; none when there is no cache (MELVARK_NO_CACHE set, no private
// folder, the program file unknown).
std::optional<std::filesystem::path> kept_file(const ReverbSpec& spec, double sample_rate,
                                               uint64_t seed);

// Reverberation times in seconds of the nine octave bands.
std::array<double, kBands> band_rt(const RoomShape& shape, double decay_s, double brightness);

// n samples of noise confined to octave band `band` (0..8); advances `rng`.
std::vector<double> band_noise(Rng& rng, std::size_t n, double sample_rate, std::size_t band);

}  // namespace reverb
}  // namespace melvark
