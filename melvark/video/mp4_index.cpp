/*
 * Rewrites an MP4 file so that its index comes before the media data it points into. `plan` walks
 * the top-level boxes, loads the index, patches its chunk offsets and settles whether it has to
 * move; `copy` then replays the boxes from the source with the patched index put in at its new
 * place. Both forms of `index_first` share these two steps and differ in the `ReadAt` and the
 * writer they pass. Planning ends before the first byte is written, so a file refused there
 * produces no output.
 */
#include "melvark/video/mp4_index.h"

#include "melvark-core/platform/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

namespace melvark::mp4 {
namespace {

// Media data is copied through a buffer of this size; only the index is ever held whole.
constexpr std::size_t kCopyBytes = 8192;

// Each byte is widened before its shift: a plain `uint8_t` becomes a signed `int`, which a first
// byte of 128 or more shifted by 24 would overflow.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
void put32(uint8_t* p, uint32_t v) {
  // Fills from the last byte back while `v` moves down eight bits a step: 0x00012345 is stored as
  // 00 01 23 45.
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

bool type_is(const uint8_t* p, std::string_view t) { return std::memcmp(p, t.data(), 4) == 0; }

Error refuse(std::string_view text) { return fail(std::string(text)); }

// Walks the children of one box, `body` being the bytes after its header.
Result<bool> inner(std::span<uint8_t> body, uint64_t by) {
  bool edit_list = false;
  std::size_t at = 0;
  // `at` cannot pass the end, since each child is checked against the bytes left, so the unsigned
  // difference does not wrap. A remainder under 8 bytes is left as it is.
  while (body.size() - at >= 8) {
    uint8_t* child = body.data() + at;
    const uint32_t size = be32(child);
    // Inside the index the special sizes 0 and 1 are refused too. A minimum of 8 also guarantees
    // that every round moves forward.
    if (size < 8 || size > body.size() - at) return refuse(kDamagedIndex);
    if (type_is(child + 4, "stco") || type_is(child + 4, "co64")) {
      const bool wide = type_is(child + 4, "co64");
      const std::size_t entry = wide ? 8 : 4;
      // The first 16 bytes are the size, the type, the version with its flags, and the entry
      // count; the offsets start after them.
      if (size < 16) return refuse(kDamagedIndex);
      const uint64_t count = be32(child + 12);
      // Dividing the room, rather than multiplying the count, cannot overflow. An `stco` box of 28
      // bytes has room for (28 - 16) / 4 = 3 entries, so a count of 4 is damage.
      if (count > (size - 16) / entry) return refuse(kDamagedIndex);
      for (uint64_t i = 0; i < count; ++i) {
        uint8_t* p = child + 16 + i * entry;
        if (wide) {
          put64(p, be64(p) + by);
        } else {
          const uint64_t moved = uint64_t{be32(p)} + by;
          // A 32-bit entry cannot grow into a 64-bit one without changing the index's size, so an
          // offset that no longer fits refuses the file: 4,294,967,000 + 1,000 is already too
          // much.
          if (by > std::numeric_limits<uint32_t>::max() ||
              moved > std::numeric_limits<uint32_t>::max()) {
            return refuse(kTooLarge);
          }
          put32(p, static_cast<uint32_t>(moved));
        }
      }
    } else if (type_is(child + 4, "moov") || type_is(child + 4, "trak") ||
               type_is(child + 4, "mdia") || type_is(child + 4, "minf") ||
               type_is(child + 4, "stbl")) {
      // These boxes are plain containers, so their children begin right after the 8-byte header.
      // The span shares the index's memory, and the patches land in place.
      Result<bool> deeper = inner(std::span<uint8_t>(child + 8, size - 8), by);
      if (!deeper) return deeper;
      edit_list = edit_list || *deeper;
    } else if (type_is(child + 4, "edts") || type_is(child + 4, "elst")) {
      edit_list = true;
    }
    at += size;
  }
  return edit_list;
}

// What the copy writes: the boxes in order, with the (patched) index taken out of its place
// and put before the first media data when it must move.
struct Plan {
  std::vector<Box> boxes;
  std::size_t moov = 0;
  std::size_t first_mdat = 0;
  bool move = false;
  std::vector<uint8_t> index;
};

Result<Plan> plan(uint64_t length, const ReadAt& read) {
  Result<std::vector<Box>> boxes = walk(length, read);
  if (!boxes) return std::move(boxes).take_error();
  Plan p;
  p.boxes = std::move(*boxes);
  const auto find = [&](std::string_view t) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < p.boxes.size(); ++i)
      if (p.boxes[i].is(t)) return i;
    return std::nullopt;
  };
  const std::optional<std::size_t> moov = find("moov");
  if (!moov) return refuse(kNoIndex);
  const std::optional<std::size_t> mdat = find("mdat");
  if (!mdat) return refuse(kNoPictures);
  p.moov = *moov;
  p.first_mdat = *mdat;
  // With the index already in front nothing moves: the offsets are shifted by 0 and the boxes are
  // copied in their old order, but damage and edit lists are still refused.
  p.move = p.first_mdat < p.moov;

  const Box& m = p.boxes[p.moov];
  // The walk checked that the index lies inside the file, so it is never larger than the file.
  if (m.size > std::numeric_limits<std::size_t>::max()) return refuse(kTooLarge);
  try {
    p.index.resize(static_cast<std::size_t>(m.size));
  } catch (const std::bad_alloc&) {
    return refuse(kTooLarge);
  }
  if (Status s = read(m.offset, p.index); !s) return std::move(s).take_error();

  // The media data slides back by exactly the index's own size. With a 5,000-byte index, a chunk
  // at 48 is found at 5,048 afterwards. This holds because patching keeps the index's length.
  Result<bool> edit_list = shift(p.index, p.move ? m.size : 0, m.header);
  if (!edit_list) return std::move(edit_list).take_error();
  if (*edit_list) return refuse(kEditList);

  if (p.move) {
    for (std::size_t i = p.moov + 1; i < p.boxes.size(); ++i)
      if (p.boxes[i].is("mdat")) return refuse(kDataAfterIndex);
    // An index that ran to the end of the file says so with a size of 0, which in front of the
    // media data would swallow it: it gets its real size.
    if (m.to_end) {
      // The size must fit the 32-bit field already there; the longer form would add 8 header bytes
      // and make the offsets just patched wrong.
      if (m.size > std::numeric_limits<uint32_t>::max()) return refuse(kTooLarge);
      put32(p.index.data(), static_cast<uint32_t>(m.size));
    }
  }
  return p;
}

using WriteOut = std::function<Status(std::span<const uint8_t>)>;

// Boxes in the order `ftyp`, `mdat`, `moov` come out as `ftyp`, `moov`, `mdat`: the index is
// written on reaching the first `mdat` and skipped at its old place.
Status copy(const Plan& p, const ReadAt& read, const WriteOut& write) {
  std::vector<uint8_t> buffer(kCopyBytes);
  for (std::size_t i = 0; i < p.boxes.size(); ++i) {
    if (p.move && i == p.first_mdat) {
      if (Status s = write(p.index); !s) return s;
    }
    if (p.move && i == p.moov) continue;
    const Box& b = p.boxes[i];
    for (uint64_t done = 0; done < b.size;) {
      // The last piece is shorter: a box of 20,000 bytes goes through as 8,192, 8,192 and 3,616.
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kCopyBytes, b.size - done));
      const std::span<uint8_t> piece(buffer.data(), n);
      if (Status s = read(b.offset + done, piece); !s) return s;
      if (Status s = write(piece); !s) return s;
      done += n;
    }
  }
  return {};
}

// Call it directly after the failed call, before anything else can change `errno`.
Error file_error() { return fail(std::strerror(errno)); }

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

ReadAt file_reader(std::FILE* f) {
  return [f](uint64_t offset, std::span<uint8_t> out) -> Status {
    // `std::fseek` takes a `long`, which has 32 bits on Windows, so the offset is checked before
    // it is narrowed.
    if (offset > static_cast<uint64_t>(std::numeric_limits<long>::max()))
      return fail(std::strerror(EOVERFLOW));
    errno = 0;
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return file_error();
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) {
      if (std::ferror(f)) return file_error();
      return fail("the file ended early");
    }
    return {};
  };
}

}  // namespace

Result<std::vector<Box>> walk(uint64_t length, const ReadAt& read) {
  std::vector<Box> boxes;
  uint64_t offset = 0;
  while (length - offset >= 8) {
    uint8_t head[16];
    if (Status s = read(offset, std::span<uint8_t>(head, 8)); !s) return std::move(s).take_error();
    Box b;
    b.offset = offset;
    std::memcpy(b.type.data(), head + 4, 4);
    const uint32_t size = be32(head);
    // A size of 1 means the real size follows the type as 64 bits; 0 means the box takes the rest
    // of the file.
    if (size == 1) {
      if (length - offset < 16) return refuse(kDamagedBox);
      if (Status s = read(offset + 8, std::span<uint8_t>(head + 8, 8)); !s) {
        return std::move(s).take_error();
      }
      b.size = be64(head + 8);
      b.header = 16;
    } else if (size == 0) {
      b.size = length - offset;
      b.to_end = true;
    } else {
      b.size = size;
    }
    // A 64-bit size of 0 would otherwise leave `offset` standing still and the loop without an
    // end.
    if (b.size < b.header || b.size > length - offset) return refuse(kDamagedBox);
    boxes.push_back(b);
    offset += b.size;
  }
  return boxes;
}

Result<std::vector<Box>> walk(std::span<const uint8_t> file) {
  return walk(file.size(), [file](uint64_t offset, std::span<uint8_t> out) -> Status {
    // No bounds check is needed here, because `walk` asks just for bytes it has found to lie
    // inside `length`.
    std::memcpy(out.data(), file.data() + offset, out.size());
    return {};
  });
}

Result<bool> shift(std::span<uint8_t> moov, uint64_t by, uint8_t header) {
  if (moov.size() < header) return refuse(kDamagedIndex);
  return inner(moov.subspan(header), by);
}

Status index_first(const std::string& from, const std::string& to) {
  File source(open_stream(from, "rb"));
  if (!source) return file_error();
  if (std::fseek(source.get(), 0, SEEK_END) != 0) return file_error();
  const long end = std::ftell(source.get());
  if (end < 0) return file_error();
  const ReadAt read = file_reader(source.get());

  Result<Plan> p = plan(static_cast<uint64_t>(end), read);
  if (!p) return std::move(p).take_error();

  // `to` must not name the source file: opening it for writing empties it while `copy` still has
  // to read from the source.
  File target(open_stream(to, "wb"));
  if (!target) return file_error();
  std::FILE* out = target.get();
  std::setvbuf(out, nullptr, _IOFBF, kCopyBytes);
  Status copied = copy(*p, read, [out](std::span<const uint8_t> bytes) -> Status {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return file_error();
    return {};
  });
  if (!copied) return copied;
  if (std::fflush(out) != 0) return file_error();
  // Closing can report a late write error, such as a full disk, which the deleter would ignore.
  // `release` keeps the deleter from closing the file a second time.
  if (std::fclose(target.release()) != 0) return file_error();
  return {};
}

Result<std::vector<uint8_t>> index_first(std::span<const uint8_t> file) {
  const ReadAt read = [file](uint64_t offset, std::span<uint8_t> out) -> Status {
    std::memcpy(out.data(), file.data() + offset, out.size());
    return {};
  };
  Result<Plan> p = plan(file.size(), read);
  if (!p) return std::move(p).take_error();
  std::vector<uint8_t> result;
  // The result is as long as the input, less up to 7 trailing bytes that belong to no box, so one
  // allocation is enough.
  result.reserve(file.size());
  Status copied = copy(*p, read, [&](std::span<const uint8_t> bytes) -> Status {
    result.insert(result.end(), bytes.begin(), bytes.end());
    return {};
  });
  if (!copied) return std::move(copied).take_error();
  return result;
}

}  // namespace melvark::mp4
