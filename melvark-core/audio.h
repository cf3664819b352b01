// Reading finished audio files (FLAC and WAV) into stereo 32-bit float channels.
#pragma once

#include <cstdint>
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

// Any channel layout to stereo: mono doubled, channels from the third on dropped.
std::vector<float> stereo(std::span<const float> samples, std::size_t channels);

}  // namespace melvark::audio
