// Writing finished files: FLAC renders, and small files written whole through a part file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "melvark-core/render/render.h"
#include "melvark-core/result.h"

namespace melvark {

// 16- or 24-bit stereo FLAC, fixed 4096-sample blocks, STREAMINFO as the only metadata block.
// Encoded 4096 frames at a time straight into a part file beside `path` (nothing but the encoder's
// own state is held besides the render) and renamed over it once whole, so a failed write never
// destroys an existing file or leaves a partial one. STREAMINFO is completed at the end by going
// back to the file's start; a FIFO or device, which cannot go back, is written in place after a
// first encoding that only learns it. Errors: "FLAC encoding failed: {}", the refusal of
// platform::place_output (a folder, a link another user planted in a shared folder), or the
// system's error text alone.
Status write_flac(const std::string& path, const Rendered& rendered, unsigned bits);

// The same file from sound that lies elsewhere: `frames` frames at `sample_rate`, which `read`
// puts into both spans piece by piece (the frames from `first` on). A FIFO or device output
// reads them twice.
using StereoRead =
    std::function<void(std::size_t first, std::span<float> left, std::span<float> right)>;
Status write_flac(const std::string& path, uint32_t sample_rate, std::size_t frames,
                  const StereoRead& read, unsigned bits);

// Writes `bytes` to a part file beside `path` and renames it over `path` once they are all on
// disk: a failed write leaves any earlier file whole and no partial one behind. The folder must
// exist. A link is followed and the file it names replaced; an existing FIFO or device is
// written in place (platform::place_output). Errors are the refusal of platform::place_output
// (a folder, a link another user planted in a shared folder), else the system's text alone.
Status write_replacing(const std::string& path, std::span<const char> bytes);

// `write_replacing` after creating the folder of `path` and any missing ancestors, so a reader
// sees either the old or the new file. The part file is unique to the write
// (`platform::part_path`). Errors are the system's text alone.
Status write_whole(const std::string& path, std::span<const char> bytes);

// A file a command names: `option` is how the command line gave it ("-o", "--report"), `what`
// how a message calls it when it is read ("the input file", "the preset file").
struct NamedFile {
  std::string option;
  std::string path;
  std::string what;
};

// Why these outputs cannot all be written, checked before anything is read or written: an
// output that is one of the inputs would destroy it, and two outputs naming one file would leave
// only the later. A device or FIFO is written in place and harms nothing, so it may repeat. The
// first clash in order, or none: "-o s.mid is the input file itself; it would be overwritten",
// "--report r.json is the same file as -o r.json; give each output its own name".
std::optional<std::string> clashing_outputs(std::span<const NamedFile> inputs,
                                            std::span<const NamedFile> outputs);

}  // namespace melvark
