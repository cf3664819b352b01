// Moving an MP4 file's index (its `moov` box) in front of its media data, so that a player can
// start a video before it has read the whole file. The muxer writes the index last; this copies
// the file box by box with the index moved before the first `mdat` and every chunk offset in it
// grown by the index's size. No media library is involved: ISO base media file format boxes are
// read and written directly, all integers big-endian.
//
// Only the index is held in memory; the media data streams through one 8192-byte buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark::mp4 {

// Refusals, returned as the error text (file errors give the system's own text instead).
inline constexpr std::string_view kDamagedBox = "a damaged box";
inline constexpr std::string_view kNoIndex = "no index in the video";
inline constexpr std::string_view kNoPictures = "no pictures in the video";
inline constexpr std::string_view kDamagedIndex = "a damaged index";
inline constexpr std::string_view kTooLarge = "the video is too large for its index";
inline constexpr std::string_view kEditList = "the video has an edit list";
// Media data after the index would keep its place while the index moved, and the offsets that
// point into it must not grow: rather than patch them wrongly, such a file is refused.
inline constexpr std::string_view kDataAfterIndex = "the video has media data after its index";

// One top-level box as the walk found it.
struct Box {
  uint64_t offset = 0;  // from the file's start
  uint64_t size = 0;    // the whole box, header included
  std::array<char, 4> type{};
  uint8_t header = 8;   // 16 when the 64-bit size form is used
  bool to_end = false;  // the size field was 0: the box runs to the end of the file

  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
  friend bool operator==(const Box&, const Box&) = default;
};

// Reads exactly `out.size()` bytes at `offset`, or says why not.
using ReadAt = std::function<Status(uint64_t offset, std::span<uint8_t> out)>;

// The top-level boxes of a file of `length` bytes, in file order. The walk goes on while at
// least 8 bytes remain; fewer trailing bytes belong to no box. A size below the header's length
// or a box running past the end gives kDamagedBox.
Result<std::vector<Box>> walk(uint64_t length, const ReadAt& read);
Result<std::vector<Box>> walk(std::span<const uint8_t> file);

// Adds `by` to every chunk offset (`stco`, `co64`) inside the index whose bytes, header
// included, are `moov` (its header `header` bytes long), in place. Answers whether an edit list
// (`edts`, `elst`) was seen, or the first damage: kDamagedIndex, kTooLarge.
Result<bool> shift(std::span<uint8_t> moov, uint64_t by, uint8_t header = 8);

// Copies the MP4 file `from` into a new file `to` with the index in front. `from` is never
// changed. Any refusal before writing leaves no `to`; a failure while writing leaves a partial
// one, for the caller to remove.
Status index_first(const std::string& from, const std::string& to);

// The same over bytes in memory: the whole file with its index in front.
Result<std::vector<uint8_t>> index_first(std::span<const uint8_t> file);

}  // namespace melvark::mp4
