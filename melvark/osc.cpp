/*
 * Decodes and builds OSC packets held wholly in memory. Decoding starts in `decode`, which hands
 * the datagram to `element`; that either recurses into a bundle's elements or passes the bytes to
 * `message`, and `read_arg` then walks the argument data one tag at a time. A shared position
 * moves past each argument, so tags and data must be consumed in step. Encoding runs the other
 * way, with `put_padded` laying out text exactly as `after_text` expects to skip it. The last
 * functions convert between 64-bit time tags and seconds held in a double.
 */
#include "melvark/osc.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/formats/utf8.h"

namespace melvark::osc {

namespace {

constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

// The caller must have checked that four bytes exist at `at`; nothing is checked here. Each byte
// is widened before its shift, so a top byte of 0x80 or more never reaches the sign bit of an int.
uint32_t read_u32(std::span<const uint8_t> b, std::size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}

uint64_t read_u64(std::span<const uint8_t> b, std::size_t at) {
  return uint64_t{read_u32(b, at)} << 32 | read_u32(b, at + 4);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Text bytes, then 1 to 4 NULs up to a multiple of 4.
void put_padded(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  // Text whose length is already a multiple of 4 still gets a full word of NULs, since the
  // terminator must be there: 3 bytes take 1 NUL, 4 take 4, 5 take 3.
  out.insert(out.end(), 4 - text.size() % 4, 0);
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Index of the first NUL in `b` from `from` on, or none.
std::optional<std::size_t> nul_from(std::span<const uint8_t> b, std::size_t from) {
  if (from >= b.size()) return std::nullopt;
  const void* at = std::memchr(b.data() + from, 0, b.size() - from);
  if (at == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const uint8_t*>(at) - b.data());
}

// Past a NUL at `nul` (counted from `start`): the next 4-byte boundary after the text.
std::size_t after_text(std::size_t start, std::size_t nul) {
  // With `start` 0, a NUL at 3 gives 4 and a NUL at 4 gives 8. The result can lie beyond the
  // buffer when the final padding is cut short, so callers must check it before reading.
  return start + (nul - start) / 4 * 4 + 4;
}

// Reads the data of one tag at `pos`. False drops the whole message.
bool read_arg(char tag, std::span<const uint8_t> b, std::size_t& pos, std::vector<Arg>& args) {
  // `pos` may lie past the end after a text; every size check is `pos + n > size`, which holds
  // for any position the message could reach (both are far below the type's range).
  const auto have = [&](std::size_t n) { return pos + n <= b.size(); };
  switch (tag) {
    case 'i':
      if (!have(4)) return false;
      args.push_back(Arg::integer(static_cast<int32_t>(read_u32(b, pos))));
      pos += 4;
      return true;
    case 'h': {
      if (!have(8)) return false;
      const auto v = static_cast<int64_t>(read_u64(b, pos));
      // Values outside 32 bits saturate instead of wrapping: 2^31 becomes 2147483647.
      args.push_back(Arg::integer(static_cast<int32_t>(std::clamp<int64_t>(
          v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))));
      pos += 8;
      return true;
    }
    case 'f':
      if (!have(4)) return false;
      args.push_back(Arg::real(std::bit_cast<float>(read_u32(b, pos))));
      pos += 4;
      return true;
    case 'd':
      if (!have(8)) return false;
      args.push_back(Arg::real(static_cast<float>(std::bit_cast<double>(read_u64(b, pos)))));
      pos += 8;
      return true;
    case 's':
    case 'S': {
      const std::optional<std::size_t> nul = nul_from(b, pos);
      if (!nul) return false;
      const std::string_view text = as_text(b.subspan(pos, *nul - pos));
      if (!valid_utf8(text)) return false;
      args.push_back(Arg::text(std::string(text)));
      // The padding itself is not examined, so a last text with only its NUL present is accepted;
      // a later tag that needs bytes then fails its own check.
      pos = after_text(pos, *nul);
      return true;
    }
    case 'b': {
      if (!have(4)) return false;
      const auto size = static_cast<int32_t>(read_u32(b, pos));
      // A negative size counts as an empty blob, which keeps the conversion to an unsigned length
      // from producing a huge number.
      const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
      // Blob data is padded only as far as needed, unlike text: 5 bytes occupy 8, 8 occupy 8, 0
      // occupy none.
      const std::size_t padded = (n + 3) / 4 * 4;
      pos += 4;
      if (!have(padded)) return false;
      pos += padded;
      args.push_back(Arg::skipped());
      return true;
    }
    case 'c':
    case 'm':
    case 'r':
      if (!have(4)) return false;
      pos += 4;
      args.push_back(Arg::skipped());
      return true;
    case 't':
      if (!have(8)) return false;
      pos += 8;
      args.push_back(Arg::skipped());
      return true;
    case 'T':
    case 'F':
    case 'N':
    case 'I':
    case '[':
    case ']':
      args.push_back(Arg::skipped());
      return true;
    // The length of an unknown tag's data is unknown too, so no later argument could be located.
    default:
      return false;
  }
}

void message(std::span<const uint8_t> b, std::optional<uint64_t> time, std::vector<Message>& out) {
  const std::optional<std::size_t> nul = nul_from(b, 0);
  if (!nul) return;
  const std::string_view address = as_text(b.first(*nul));
  if (address.empty() || address.front() != '/' || !valid_utf8(address)) return;

  Message m{time, std::string(address), {}};
  const std::size_t tags_at = after_text(0, *nul);
  const std::optional<std::size_t> tags_nul = nul_from(b, tags_at);
  if (tags_nul) {
    const std::string_view tags = as_text(b.subspan(tags_at, *tags_nul - tags_at));
    // A missing or malformed tag string leaves the message without arguments. Tags are ASCII, so
    // a multi-byte character is simply a tag not in the table.
    if (!tags.empty() && tags.front() == ',' && valid_utf8(tags)) {
      std::size_t pos = after_text(tags_at, *tags_nul);
      m.args.reserve(tags.size() - 1);
      for (const char tag : tags.substr(1)) {
        // `m` is appended to `out` only after the loop, so returning here leaves no half-read
        // message behind.
        if (!read_arg(tag, b, pos, m.args)) return;
      }
    }
  }
  out.push_back(std::move(m));
}

}  // namespace

bool operator==(const Arg& a, const Arg& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Arg::Kind::Int:
      return a.i == b.i;
    case Arg::Kind::Float:
      // Comparing bits also makes +0 and -0 unequal.
      return std::bit_cast<uint32_t>(a.f) == std::bit_cast<uint32_t>(b.f);
    case Arg::Kind::Str:
      return a.s == b.s;
    case Arg::Kind::Skipped:
      return true;
  }
  return false;
}

void element(std::span<const uint8_t> bytes, std::optional<uint64_t> time,
             std::vector<Message>& out, int depth) {
  if (bytes.empty()) return;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kBundleTag, 8) == 0) {
    if (bytes.size() < 16) return;
    const uint64_t t = read_u64(bytes, 8);
    std::optional<uint64_t> in_force = time;
    // An inner bundle can postpone its contents but not bring them forward: inside a bundle at
    // 100, a tag of 90 yields 100 and one of 120 yields 120.
    if (t > 1) in_force = time ? std::max(t, *time) : t;  // 0 and 1 mean "now"
    if (depth > kMaxBundleDepth) return;
    std::size_t p = 16;
    while (p + 4 <= bytes.size()) {
      const auto size = static_cast<int32_t>(read_u32(bytes, p));
      const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
      // An element of 12 bytes with its size at 16 ends at 32, where the next size is read. A size
      // of 0 or less only advances past the size field.
      const std::size_t e = p + 4 + n;
      if (e > bytes.size()) return;
      element(bytes.subspan(p + 4, n), in_force, out, depth + 1);
      p = e;
    }
    return;
  }
  message(bytes, time, out);
}

std::vector<Message> decode(std::span<const uint8_t> datagram) {
  std::vector<Message> out;
  element(datagram, std::nullopt, out, 0);
  return out;
}

std::vector<uint8_t> encode(std::string_view address, std::span<const Arg> args) {
  std::vector<uint8_t> out;
  std::string tags = ",";
  std::size_t data = 0;
  // This pass collects the tags and an upper bound for the data; the second pass must treat the
  // same kinds in the same order, or tags and data no longer match.
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::Int:
        tags += 'i';
        data += 4;
        break;
      case Arg::Kind::Float:
        tags += 'f';
        data += 4;
        break;
      case Arg::Kind::Str:
        tags += 's';
        data += a.s.size() + 4;
        break;
      // With neither tag nor data written, later arguments move down an index: Int, Skipped, Int
      // goes out as ",ii".
      case Arg::Kind::Skipped:
        break;
    }
  }
  out.reserve(address.size() + 4 + tags.size() + 4 + data);
  put_padded(out, address);
  put_padded(out, tags);
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::Int:
        put_u32(out, static_cast<uint32_t>(a.i));
        break;
      case Arg::Kind::Float:
        put_u32(out, std::bit_cast<uint32_t>(a.f));
        break;
      case Arg::Kind::Str:
        put_padded(out, a.s);
        break;
      case Arg::Kind::Skipped:
        break;
    }
  }
  return out;
}

std::vector<uint8_t> bundle(uint64_t time, std::span<const std::vector<uint8_t>> elements) {
  std::vector<uint8_t> out(kBundleTag, kBundleTag + 8);
  put_u32(out, static_cast<uint32_t>(time >> 32));
  put_u32(out, static_cast<uint32_t>(time));
  for (const std::vector<uint8_t>& e : elements) {
    put_u32(out, static_cast<uint32_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

double tag_seconds(uint64_t tag) {
  // A double has 53 significant bits, so for tags from 2^31 seconds up the result is exact only to
  // steps of 2^-21 s, about half a microsecond; converting back may not give the same tag.
  return static_cast<double>(tag >> 32) + static_cast<double>(tag & 0xFFFFFFFFu) * 0x1p-32;
}

uint64_t tag_of_seconds(double seconds) {
  if (!(seconds > 0)) return 0;  // NaN too
  if (seconds >= 0x1p32) return std::numeric_limits<uint64_t>::max();
  double whole = std::floor(seconds);
  double fraction = std::round((seconds - whole) * 0x1p32);
  // Rounding can fill the fraction completely and must carry. For 2 - 2^-34, `whole` is 1 and the
  // fraction rounds to 2^32; ORed in without the carry, that bit would merge with the 1 already
  // there and the tag would read one second early.
  if (fraction >= 0x1p32) {
    whole += 1;
    fraction = 0;
    if (whole >= 0x1p32) return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(whole) << 32 | static_cast<uint64_t>(fraction);
}

double now_ntp_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count() + kNtpUnixOffsetS;
}

}  // namespace melvark::osc
