// Our own WAV reader and writer: 8/16/24/32-bit integer and 32-bit float samples, the plain,
// WAVEFORMATEX and WAVE_FORMAT_EXTENSIBLE format chunks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/result.h"

namespace melvark::wav {

struct Format {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;  // valid bits per sample
  uint16_t bytes_per_sample = 0;  // container width
  bool is_float = false;
};

// Decoded samples, interleaved in the file's own channel layout, scaled to [-1, 1) for integers
// (integer / 2^(bits-1)) and taken as they are for floats.
struct Decoded {
  Format format;
  std::vector<float> samples;
};

// Reads a whole file held in memory. The reasons are short texts ("Ill-formed WAVE file: ...",
// "The wave format of the file is not supported.", "Failed to read enough bytes."). Sample
// reading stops silently at the first sample that cannot be delivered (a short data chunk).
Result<Decoded> read(std::span<const uint8_t> bytes);

// Where `read` finds the samples: the format and the data chunk within `bytes`, after the same
// checks with the same texts, the samples untouched.
struct Located {
  Format format;
  std::size_t data_offset = 0;
  std::size_t data_bytes = 0;  // whole frames, all within `bytes`
};
Result<Located> locate(std::span<const uint8_t> bytes);
// Appends the samples of `data`, a stretch of whole samples of a data chunk in `format`.
void decode_samples(const Format& format, std::span<const uint8_t> data, std::vector<float>& out);

enum class SampleFormat { F32, S24, S16 };

// The integer code of a sample: clamp to [-1, 1], times 2^(bits-1) - 1 in 32-bit float, rounded
// half away from zero; NaN becomes 0.
int32_t to_integer(float x, int bits);

// A streaming writer. The header is written at open and completed by finish().
//
// `create` writes to a part file beside the target (platform::part_path) and renames it over the
// target only in finish(), so a failed or abandoned write neither destroys an existing file nor
// leaves a partial one (the destructor removes an unfinished part file). `create_in_place` writes
// the target itself, for copies that must be readable while they grow: refresh() makes the file
// valid for the data written so far.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Errors carry the system's error text alone (platform::kFolderText for a folder, the refusal
  // of a link another user planted in a shared folder); callers add the path. A link is followed
  // and the file it names replaced; an existing FIFO or device is written in place
  // (platform::place_output). `frames`, when known, is stated in the header of an
  // output that cannot be rewound; otherwise such a header states the largest length.
  static Result<Writer> create(const std::string& path, uint16_t channels, uint32_t sample_rate,
                               SampleFormat format, uint64_t frames = 0);
  static Result<Writer> create_in_place(const std::string& path, uint16_t channels,
                                        uint32_t sample_rate, SampleFormat format);
  // Interleaved frames: samples.size() must be a multiple of the channel count.
  Status write(std::span<const float> interleaved);
  Status refresh();
  Status finish();

 private:
  static Result<Writer> open(const std::string& path, const std::string& written,
                             uint16_t channels, uint32_t sample_rate, SampleFormat format,
                             uint64_t frames = 0);
  Status write_header();
  void abandon();
  std::FILE* file_ = nullptr;
  std::string target_;
  std::string part_;  // empty when writing in place
  uint16_t channels_ = 0;
  uint32_t sample_rate_ = 0;
  SampleFormat format_ = SampleFormat::F32;
  uint64_t data_bytes_ = 0;
  // A FIFO or device written in place cannot be rewound: its header is written once, stating
  // `announced_bytes_`.
  bool seekable_ = true;
  bool header_done_ = false;
  uint64_t announced_bytes_ = 0;
  std::vector<uint8_t> scratch_;
};

// Writes two channels whole (min of the two lengths in frames) through a part file.
Status write_stereo(const std::string& path, std::span<const float> left,
                    std::span<const float> right, uint32_t sample_rate, SampleFormat format);

}  // namespace melvark::wav
