/*
 * Reads WAV bytes into float samples and writes float samples out as WAV files. Reading runs from
 * locate, which checks the chunks and finds the data, to decode_samples, which trusts the format
 * and span it is given. Writing starts with Writer::create or create_in_place, which put a header
 * down at once; write appends samples, refresh brings the header up to date, and finish settles
 * it, closes the file and moves a part file onto its target. A Writer dropped before finish
 * removes its part file. Seekable outputs get their header rewritten with the real length, while
 * others keep the length announced at the start.
 */
#include "melvark-core/formats/wav.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "melvark-core/cast.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/replace.h"

namespace melvark::wav {
namespace {

// Format tags of the fmt chunk. With kExtensible the real tag is the first two bytes of the
// sub-format GUID, so both places are checked against the first two.
constexpr uint16_t kPcm = 1;
constexpr uint16_t kIeeeFloat = 3;
constexpr uint16_t kExtensible = 0xFFFE;
// Sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE: the format tag followed by this fixed tail.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

const char* kShort = "Failed to read enough bytes.";
// The longest header the writer makes: RIFF, extensible fmt, fact and data chunk headers.
constexpr std::size_t kMaxHeader = 12 + 48 + 12 + 8;
const char* kUnsupported = "The wave format of the file is not supported.";

Error ill_formed(const char* reason) { return fail("Ill-formed WAVE file: {}", reason); }

// A little-endian reader over the whole file. The reads check nothing themselves: callers must ask
// has() first for every byte they take. `pos` must never pass the end, or the subtraction in has()
// would wrap around.
struct Cursor {
  std::span<const uint8_t> bytes;
  std::size_t pos = 0;
  bool has(std::size_t n) const { return bytes.size() - pos >= n; }
  uint16_t u16() {
    uint16_t v = static_cast<uint16_t>(bytes[pos] | (bytes[pos + 1] << 8));
    pos += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v = static_cast<uint32_t>(bytes[pos]) | (static_cast<uint32_t>(bytes[pos + 1]) << 8) |
                 (static_cast<uint32_t>(bytes[pos + 2]) << 16) |
                 (static_cast<uint32_t>(bytes[pos + 3]) << 24);
    pos += 4;
    return v;
  }
  bool tag(const char* t) {
    bool same = std::memcmp(bytes.data() + pos, t, 4) == 0;
    pos += 4;
    return same;
  }
};

// Reads the fmt chunk with the cursor just behind its length field, and leaves it at the next
// chunk. The 16 bytes common to every variant are checked first; the tag then decides which chunk
// lengths and extensions are accepted.
Result<Format> read_fmt(Cursor& c, uint32_t chunk_len) {
  if (chunk_len < 16) return ill_formed("invalid fmt chunk size");
  if (!c.has(16)) return fail(kShort);
  const std::size_t chunk_start = c.pos;
  uint16_t tag = c.u16();
  uint16_t channels = c.u16();
  uint32_t rate = c.u32();
  uint32_t byte_rate = c.u32();
  uint16_t block_align = c.u16();
  uint16_t bits = c.u16();

  // Must come before the division by the channel count below.
  if (channels == 0) return ill_formed("file contains zero channels");
  // The container size, which may exceed the sample's bits: stereo with a block of 8 bytes has 4
  // per sample, even if `bits` says 24.
  uint16_t bytes_per_sample = static_cast<uint16_t>(block_align / channels);
  if (bits > bytes_per_sample * 8) return ill_formed("sample bits exceeds size of sample");
  // Compared in 64 bits, so that a product past 32 bits cannot wrap to a matching value.
  if (static_cast<uint64_t>(byte_rate) != static_cast<uint64_t>(block_align) * rate) {
    return ill_formed("inconsistent fmt chunk");
  }
  if (bits % 8 != 0) return ill_formed("bits per sample is not a multiple of 8");
  if (bits == 0) return ill_formed("bits per sample is 0");

  Format f;
  f.channels = channels;
  f.sample_rate = rate;
  f.bits = bits;
  f.bytes_per_sample = bytes_per_sample;

  switch (tag) {
    case kPcm: {
      bool ex;
      if (chunk_len == 16) {
        ex = false;
      } else if (chunk_len == 18 || chunk_len == 40) {
        ex = true;
      } else {
        return ill_formed("unexpected fmt chunk size");
      }
      if (ex) {
        if (!c.has(2)) return fail(kShort);
        uint16_t cb_size = c.u16();
        // The extension size counts what follows the 18 bytes read so far: 0 for a chunk of 18, 22
        // for one of 40.
        if (cb_size != chunk_len - 18) return ill_formed("unexpected WAVEFORMATEX size");
        if (bits != 8 && bits != 16) return ill_formed("bits per sample is not 8 or 16");
      }
      break;
    }
    case kIeeeFloat: {
      if (chunk_len != 16 && chunk_len != 18) return ill_formed("unexpected fmt chunk size");
      if (chunk_len == 18) {
        if (!c.has(2)) return fail(kShort);
        if (c.u16() != 0) return ill_formed("unexpected WAVEFORMATEX size");
      }
      if (bits != 32) return ill_formed("bits per sample is not 32");
      f.is_float = true;
      break;
    }
    case kExtensible: {
      if (chunk_len < 40) return ill_formed("unexpected fmt chunk size");
      // The extension is 2 + 2 + 4 + 2 + 14 = 24 bytes, which covers all reads down to the end of
      // the GUID.
      if (!c.has(24)) return fail(kShort);
      uint16_t cb_size = c.u16();
      if (cb_size != 22) return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
      uint16_t valid_bits = c.u16();
      c.u32();  // channel mask
      uint16_t sub_tag = c.u16();
      bool tail_ok = std::memcmp(c.bytes.data() + c.pos, kGuidTail, sizeof kGuidTail) == 0;
      c.pos += sizeof kGuidTail;
      if (!tail_ok || (sub_tag != kPcm && sub_tag != kIeeeFloat)) return fail(kUnsupported);
      // From here `bits` is the valid width, not the container's; 0 leaves the container's value
      // in place. decode_samples takes its scale from it.
      if (valid_bits != 0) f.bits = valid_bits;
      f.is_float = sub_tag == kIeeeFloat;
      break;
    }
    default:
      return fail(kUnsupported);
  }
  // Skip whatever of the chunk is left, and its pad byte.
  std::size_t end = chunk_start + chunk_len + (chunk_len & 1);
  // A chunk that claims more than the file holds parks the cursor at the end, and the caller's
  // next has(8) then reports the shortage.
  c.pos = std::min(end, c.bytes.size());
  return f;
}

}  // namespace

// Walks the chunks until the first data chunk and returns the format with the place of the
// samples, copying nothing. The fmt chunk has to come before the data; other chunks are skipped,
// and what follows the data is not looked at.
Result<Located> locate(std::span<const uint8_t> bytes) {
  Cursor c{bytes};
  if (!c.has(12)) return fail(kShort);
  if (!c.tag("RIFF")) return ill_formed("no RIFF tag found");
  // The RIFF length is ignored; bounds come from the bytes actually present.
  c.u32();
  if (!c.tag("WAVE")) return ill_formed("no WAVE tag found");

  Located out;
  bool have_fmt = false;
  uint32_t data_len = 0;
  while (true) {
    if (!c.has(8)) return fail(kShort);
    bool is_fmt = std::memcmp(bytes.data() + c.pos, "fmt ", 4) == 0;
    bool is_data = std::memcmp(bytes.data() + c.pos, "data", 4) == 0;
    c.pos += 4;
    uint32_t len = c.u32();
    if (is_fmt) {
      auto f = read_fmt(c, len);
      if (!f) return std::move(f).take_error();
      out.format = *f;
      have_fmt = true;
    } else if (is_data) {
      if (!have_fmt) return ill_formed("missing fmt chunk");
      data_len = len;
      break;
    } else {
      // Chunks are padded to an even length: one of 5 bytes takes 6. The sum is made in 64 bits
      // because a length of 0xFFFFFFFF plus its pad would wrap to 0.
      uint64_t skip = static_cast<uint64_t>(len) + (len & 1);
      if (skip > bytes.size() - c.pos) return fail(kShort);
      c.pos += static_cast<std::size_t>(skip);
    }
  }

  const Format& f = out.format;
  const uint32_t width = f.bytes_per_sample;
  if (width == 0 || data_len % width != 0) {
    return ill_formed("data chunk length is not a multiple of sample size");
  }
  // Only whole frames pass: 6 bytes of 16-bit stereo are 3 samples, which leaves one channel
  // short.
  if ((data_len / width) % f.channels != 0) return ill_formed("invalid data chunk length");

  // Floats of another width than 32 bits and integer containers wider than 4 bytes are refused
  // rather than read as silence.
  if (f.is_float ? (width != 4 || f.bits != 32) : (width > 4)) return fail(kUnsupported);
  // A data chunk that the file does not hold in full is a cut-off file: measuring what is there
  // would pass off part of the sound as the whole.
  if (data_len > bytes.size() - c.pos) {
    return ill_formed("the data chunk runs past the end of the file (truncated)");
  }
  out.data_offset = c.pos;
  out.data_bytes = data_len;
  return out;
}

// Appends to `out` without clearing it, and drops trailing bytes that do not fill a sample. Floats
// pass through unclamped; integers are scaled so that negative full scale becomes -1.0.
void decode_samples(const Format& f, std::span<const uint8_t> data, std::vector<float>& out) {
  const uint32_t width = f.bytes_per_sample;
  if (width == 0) return;
  const std::size_t available = data.size() / width;
  const uint8_t* p = data.data();
  // One over 2^(bits-1): 1/32768 for 16 bits, 1/128 for 8.
  const float scale = 1.0f / std::ldexp(1.0f, (f.bits == 0 ? 1 : f.bits) - 1);
  for (std::size_t i = 0; i < available; ++i, p += width) {
    if (f.is_float) {
      uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
      float x;
      std::memcpy(&x, &u, 4);
      out.push_back(x);
      continue;
    }
    int32_t v;
    // One-byte samples are unsigned with silence at 128; the wider ones are signed.
    if (width == 1) {
      v = static_cast<int32_t>(p[0]) - 128;
    } else {
      // Little-endian, sign-extended from the valid bits (24 bits in a 4-byte container read
      // the low 24 bits).
      uint32_t u = 0;
      unsigned used = std::min<unsigned>(width, (f.bits + 7) / 8);
      for (unsigned b = 0; b < used; ++b) u |= static_cast<uint32_t>(p[b]) << (8 * b);
      unsigned shift = 32 - 8 * used;
      // Shifting up puts the sign bit at the top, and shifting down copies it back. The 16-bit
      // bytes 00 C0 give 0xC000, then 0xC0000000, then -16384, which scales to -0.5.
      v = static_cast<int32_t>(u << shift) >> shift;
    }
    out.push_back(static_cast<float>(v) * scale);
  }
}

Result<Decoded> read(std::span<const uint8_t> bytes) {
  Result<Located> at = locate(bytes);
  if (!at) return std::move(at).take_error();
  Decoded out;
  out.format = at->format;
  out.samples.reserve(at->data_bytes / std::max<uint32_t>(at->format.bytes_per_sample, 1));
  // locate has already shown that the data lies wholly inside `bytes`, so the subspan is in range.
  decode_samples(at->format, bytes.subspan(at->data_offset, at->data_bytes), out.samples);
  return out;
}

// NaN becomes silence and values beyond full scale are clamped. The scale is the largest positive
// value, so the range is symmetric: at 16 bits 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives
// 16383.5, rounded away from zero to 16384.
int32_t to_integer(float x, int bits) {
  if (std::isnan(x)) return 0;
  const float scale = static_cast<float>((1 << (bits - 1)) - 1);
  float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  float scaled = clamped * scale;
  return saturate_cast<int32_t>(std::round(scaled));
}

Writer::~Writer() { abandon(); }

// Closes the file and deletes the part file, if there is one. A file written in place has an empty
// part_ and stays as it is. Calling it again does nothing, which lets finish, move assignment and
// the destructor all use it.
void Writer::abandon() {
  if (file_) std::fclose(std::exchange(file_, nullptr));
  if (!part_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(platform::path_of(part_), ignored);
    platform::unregister_part(part_);
    part_.clear();
  }
}

// The assignment calls abandon() on this new object first, so file_ and part_ must already be null
// and empty at that point.
Writer::Writer(Writer&& o) noexcept { *this = std::move(o); }

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    abandon();
    file_ = std::exchange(o.file_, nullptr);
    target_ = std::move(o.target_);
    // The source must end up with no file and an empty part name, or its destructor would close
    // the stream and delete the file now owned here. A plain string move does not promise an empty
    // source.
    part_ = std::exchange(o.part_, std::string());
    channels_ = o.channels_;
    sample_rate_ = o.sample_rate_;
    format_ = o.format_;
    data_bytes_ = o.data_bytes_;
    seekable_ = o.seekable_;
    header_done_ = o.header_done_;
    announced_bytes_ = o.announced_bytes_;
    scratch_ = std::move(o.scratch_);
  }
  return *this;
}

namespace {
Error system_error() { return fail(std::strerror(errno)); }

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Bytes per sample in the file, used for the header as well as for packing, so the two agree.
unsigned width_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return 4;
    case SampleFormat::S24:
      return 3;
    case SampleFormat::S16:
      return 2;
  }
  return 4;
}
}  // namespace

// Opens `written`, which finish later moves onto `path`; equal names mean writing in place. If the
// header cannot be written, the local Writer is destroyed on return and takes its part file with
// it.
Result<Writer> Writer::open(const std::string& path, const std::string& written, uint16_t channels,
                            uint32_t sample_rate, SampleFormat format, uint64_t frames) {
  Writer w;
  w.file_ = open_stream(written, "wb");
  if (!w.file_) return system_error();
  w.target_ = path;
  if (written != path) {
    w.part_ = written;
    platform::register_part(written);
  }
  w.channels_ = channels;
  w.sample_rate_ = sample_rate;
  w.format_ = format;
  // Seeking by nothing fails on a pipe, which is how outputs whose header cannot be revisited are
  // told apart.
  w.seekable_ = std::fseek(w.file_, 0, SEEK_CUR) == 0;
  const uint64_t frame_bytes = uint64_t{channels} * width_of(format);
  const uint64_t largest =
      frame_bytes ? (0xFFFFFFFFull - kMaxHeader) / frame_bytes * frame_bytes : 0;
  // The length for outputs that cannot seek; 0 frames means unknown and announces the most that
  // fits. It is cut to whole frames: for 16-bit stereo, 4294967215 bytes become 4294967212.
  w.announced_bytes_ = frames > 0 ? std::min(frames * frame_bytes, largest) : largest;
  if (auto s = w.write_header(); !s) return std::move(s).take_error();
  return w;
}

Result<Writer> Writer::create(const std::string& path, uint16_t channels, uint32_t sample_rate,
                              SampleFormat format, uint64_t frames) {
  const platform::OutputPlace place = platform::prepare_output(path);
  if (!place.refused.empty()) return fail(place.refused);
  const std::string written = place.in_place ? place.target : platform::part_path(place.target);
  return open(place.target, written, channels, sample_rate, format, frames);
}

Result<Writer> Writer::create_in_place(const std::string& path, uint16_t channels,
                                       uint32_t sample_rate, SampleFormat format) {
  return open(path, path, channels, sample_rate, format);
}

// Float samples get the plain IEEE-float chunk with its fact chunk, as most tools write them;
// integers a WAVE_FORMAT_EXTENSIBLE chunk, which every reader takes for 24-bit and multichannel
// data.
Status Writer::write_header() {
  const unsigned width = width_of(format_);
  const bool is_float = format_ == SampleFormat::F32;
  const uint32_t fmt_len = is_float ? 18 : 40;
  if (!seekable_ && header_done_) return {};
  const uint32_t data = static_cast<uint32_t>(seekable_ ? data_bytes_ : announced_bytes_);
  std::vector<uint8_t> h;
  h.reserve(kMaxHeader);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF length leaves out its own tag and length field: the WAVE tag, the fmt chunk, the
  // 12-byte fact chunk, then the data header and its samples.
  put32(h, 4 + (8 + fmt_len) + (8 + 4) + (8 + data));
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, fmt_len);
  put16(h, is_float ? kIeeeFloat : kExtensible);
  put16(h, channels_);
  put32(h, sample_rate_);
  put32(h, sample_rate_ * channels_ * width);
  put16(h, static_cast<uint16_t>(channels_ * width));
  put16(h, static_cast<uint16_t>(8 * width));
  if (is_float) {
    put16(h, 0);
  } else {
    put16(h, 22);
    put16(h, static_cast<uint16_t>(8 * width));
    // Speaker positions: front left and right for two channels, front and back pairs for four, and
    // none assigned for other counts.
    put32(h, channels_ == 2 ? 3u : (channels_ == 4 ? 0x33u : 0u));
    put16(h, kPcm);
    h.insert(h.end(), std::begin(kGuidTail), std::end(kGuidTail));
  }
  h.insert(h.end(), {'f', 'a', 'c', 't'});
  put32(h, 4);
  // The fact chunk counts frames, not single samples.
  put32(h, channels_ ? data / (channels_ * width) : 0);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, data);
  if (seekable_ && std::fseek(file_, 0, SEEK_SET) != 0) return system_error();
  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) return system_error();
  // Back behind the last sample, so that the next write appends instead of overwriting the start
  // of the data.
  if (seekable_ && std::fseek(file_, 0, SEEK_END) != 0) return system_error();
  header_done_ = true;
  return {};
}

// Packs the block in scratch_, whose storage is reused between calls, and writes it in one go.
// Blocks should add up to whole frames, since locate refuses a file whose data ends inside one.
Status Writer::write(std::span<const float> interleaved) {
  if (!file_) return fail("the file is closed");
  const unsigned width = width_of(format_);
  scratch_.clear();
  scratch_.reserve(interleaved.size() * width);
  for (float x : interleaved) {
    uint32_t u;
    if (format_ == SampleFormat::F32) {
      std::memcpy(&u, &x, 4);
    } else {
      u = static_cast<uint32_t>(to_integer(x, format_ == SampleFormat::S24 ? 24 : 16));
    }
    // Low byte first whatever the machine's byte order. For 24 bits the top byte is dropped, as it
    // merely repeats the sign: -4194304 is 0xFFC00000 and is stored as 00 00 C0.
    for (unsigned b = 0; b < width; ++b) scratch_.push_back(static_cast<uint8_t>(u >> (8 * b)));
  }
  // The RIFF sizes are 32-bit: a longer file would state a wrong length.
  if (data_bytes_ + scratch_.size() > 0xFFFFFFFFull - kMaxHeader) {
    return fail("a WAV file holds at most 4 GiB of samples");
  }
  if (std::fwrite(scratch_.data(), 1, scratch_.size(), file_) != scratch_.size()) {
    return system_error();
  }
  data_bytes_ += scratch_.size();
  return {};
}

// Makes the file readable up to the samples written so far, while writing goes on. Where the
// output cannot seek, the header stays and only the flush takes place.
Status Writer::refresh() {
  if (!file_) return fail("the file is closed");
  if (auto s = write_header(); !s) return s;
  if (std::fflush(file_) != 0) return system_error();
  return {};
}

// The stream is closed even when the header or the flush failed, and the first failure is the one
// reported. After any of these failures the part file is removed and the target is not replaced.
// Further calls find the file closed.
Status Writer::finish() {
  if (!file_) return fail("the file is closed");
  Status s = write_header();
  const bool flushed = std::fflush(file_) == 0;
  // Kept now, because fclose may overwrite errno before the flush's failure is reported.
  const int err = errno;
  const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
  if (s.ok() && !(flushed && closed)) s = fail(std::strerror(flushed ? errno : err));
  if (!s.ok()) {
    abandon();
    return s;
  }
  if (part_.empty()) return {};
  // Emptied before the replacement, so that the destructor's abandon() does not go after this name
  // again.
  const std::string part = std::exchange(part_, std::string());
  Status replaced = platform::replace_with(platform::path_of(part), platform::path_of(target_));
  platform::unregister_part(part);
  return replaced;
}

// Writes as many frames as the shorter channel has. Should a write fail, `w` is destroyed on
// return without finish, which discards the part file.
Status write_stereo(const std::string& path, std::span<const float> left,
                    std::span<const float> right, uint32_t sample_rate, SampleFormat format) {
  const std::size_t n = std::min(left.size(), right.size());
  auto w = Writer::create(path, 2, sample_rate, format, n);
  if (!w) return std::move(w).take_error();
  std::vector<float> chunk;
  // Interleaving in blocks keeps the extra memory at 32768 floats however long the sound is: 40000
  // frames go out as 16384, 16384 and 7232.
  constexpr std::size_t kFrames = 16384;
  chunk.reserve(2 * kFrames);
  for (std::size_t i = 0; i < n; i += kFrames) {
    chunk.clear();
    for (std::size_t j = i; j < std::min(n, i + kFrames); ++j) {
      chunk.push_back(left[j]);
      chunk.push_back(right[j]);
    }
    if (auto s = w->write(chunk); !s) return s;
  }
  return w->finish();
}

}  // namespace melvark::wav
