// Reading finished audio files (FLAC and WAV) into stereo 32-bit float channels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/result.h"

namespace melvark::audio {

// Interleaved stereo frames (always an even number of samples) at the file's rate.
struct Interleaved {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
};

struct Channels {
  std::vector<float> left;
  std::vector<float> right;
  double sample_rate = 0;
};

// Receives a file's sound as it is decoded: `start` with the sample rate before the first block
// of each attempt (a reader that retries a stream starts over, and so must the receiver), then
// blocks of stereo frames, `left` and `right` of one length.
struct BlockSink {
  std::function<void(uint32_t sample_rate)> start;
  std::function<void(std::span<const float> left, std::span<const float> right)> block;
};

// Decodes a file block by block (a FLAC frame, or 64k frames of WAV), holding one block at a
// time, with the checks and messages of `decode`. A failure can come after blocks were handed
// on, since a damaged or cut-off stream is found where it is: a receiver keeps nothing it
// measured unless the whole read succeeds.
Status stream(const std::string& path, const BlockSink& sink);
// The same over bytes in memory; messages carry no path.
Status stream(std::span<const uint8_t> bytes, const BlockSink& sink);

// Every failure names the file once: "{path}: {reason}". A file that is damaged, cut off, of an
// unsupported sample layout or without a sample rate is a failure, never the part that could be
// read.
Result<Interleaved> decode(const std::string& path);
Result<Channels> read_audio_file(const std::string& path);
// Resampled to `target_rate` by Catmull-Rom cubic interpolation (unchanged at the file's rate).
Result<Channels> load_audio(const std::string& path, uint32_t target_rate);

// The format readers over bytes in memory; their messages carry no path. FLAC streams are checked
// against STREAMINFO's sample count and MD5 signature.
Result<Interleaved> flac(std::span<const uint8_t> bytes);
Result<Interleaved> wav(std::span<const uint8_t> bytes);

// The largest sample magnitude whose level means anything: 1e6, +120 dBFS. Float files may run
// over full scale, but not by this much; a file that does (damaged, or no sound at all) would
// measure as a loudness no ear meets.
inline constexpr float kLoudestSample = 1e6f;

// What is wrong with a sample no level can be measured of, to follow "a sample": "that is not a
// finite number" or "of 3e38 (beyond +120 dBFS)"; none for a sample that can be measured.
std::optional<std::string> sample_fault(float x);

// Any channel layout to stereo: mono doubled, channels from the third on dropped.
std::vector<float> stereo(std::span<const float> samples, std::size_t channels);

}  // namespace melvark::audio
