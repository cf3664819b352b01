#include "melvark/files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <FLAC/stream_encoder.h>

#include "melvark-core/cast.h"
#include "melvark-core/platform/replace.h"

namespace melvark {
namespace {

constexpr unsigned kBlock = 4096;

// The encoded stream, kept in memory so the file sees one write and the metadata can be fixed.
struct Stream {
  std::vector<uint8_t> bytes;
  std::size_t pos = 0;
};

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        size_t n, uint32_t, uint32_t, void* data) {
  auto* s = static_cast<Stream*>(data);
  if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
  std::memcpy(s->bytes.data() + s->pos, buffer, n);
  s->pos += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  auto* s = static_cast<Stream*>(data);
  if (offset > s->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  s->pos = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                      void* data) {
  *offset = static_cast<const Stream*>(data)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

std::string encoder_error(FLAC__StreamEncoder* e) {
  return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)];
}

// libFLAC always adds a VORBIS_COMMENT block (its vendor string); our files carry STREAMINFO
// alone, so every block after it is dropped and STREAMINFO is marked last.
void keep_streaminfo_only(std::vector<uint8_t>& b) {
  if (b.size() < 42 || std::memcmp(b.data(), "fLaC", 4) != 0 || (b[4] & 0x7F) != 0) return;
  std::size_t pos = 4;
  bool last = false;
  std::size_t first_other = 0, frames_at = 0;
  while (!last && pos + 4 <= b.size()) {
    last = (b[pos] & 0x80) != 0;
    std::size_t len = (std::size_t{b[pos + 1]} << 16) | (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (pos == 4) first_other = pos + 4 + len;
    pos += 4 + len;
  }
  frames_at = pos;
  if (frames_at <= first_other || frames_at > b.size()) return;
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(first_other),
          b.begin() + static_cast<std::ptrdiff_t>(frames_at));
  b[4] |= 0x80;
}

}  // namespace

Status write_replacing(const std::string& path, std::span<const char> bytes) {
  const platform::OutputPlace place = platform::prepare_output(path);
  if (place.in_place) return platform::write_in_place(place.target, std::as_bytes(bytes));
  return platform::write_replacing(place.target, platform::part_path(place.target),
                                   std::as_bytes(bytes), platform::PartFile::kOrdinary);
}

Status write_flac(const std::string& path, const Rendered& rendered, unsigned bits) {
  if (bits != 16 && bits != 24) return fail("FLAC config: {} bits per sample (16 or 24)", bits);
  const std::size_t n = std::min(rendered.left.size(), rendered.right.size());
  const float scale = static_cast<float>((1u << (bits - 1)) - 1);
  std::vector<FLAC__int32> interleaved(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      float x = (c == 0 ? rendered.left : rendered.right)[i];
      float clamped = std::isnan(x) ? x : std::fmin(std::fmax(x, -1.0f), 1.0f);
      interleaved[2 * i + c] = saturate_cast<int32_t>(std::round(clamped * scale));
    }
  }

  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> enc(FLAC__stream_encoder_new());
  if (!enc) return fail("FLAC encoding failed: cannot create an encoder");
  FLAC__StreamEncoder* e = enc.get();
  bool ok = FLAC__stream_encoder_set_channels(e, 2) &&
            FLAC__stream_encoder_set_bits_per_sample(e, bits) &&
            FLAC__stream_encoder_set_sample_rate(e, rendered.sample_rate) &&
            FLAC__stream_encoder_set_blocksize(e, kBlock) &&
            FLAC__stream_encoder_set_compression_level(e, 5) &&
            FLAC__stream_encoder_set_total_samples_estimate(e, n) &&
            FLAC__stream_encoder_set_streamable_subset(e, false);
  if (!ok) return fail("FLAC config: {}", encoder_error(e));

  Stream stream;
  auto init = FLAC__stream_encoder_init_stream(e, on_write, on_seek, on_tell, nullptr, &stream);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    return fail("FLAC encoding failed: {}", FLAC__StreamEncoderInitStatusString[init]);
  }
  for (std::size_t i = 0; i < n; i += kBlock) {
    const auto frames = static_cast<uint32_t>(std::min<std::size_t>(kBlock, n - i));
    if (!FLAC__stream_encoder_process_interleaved(e, interleaved.data() + 2 * i, frames)) {
      return fail("FLAC encoding failed: {}", encoder_error(e));
    }
  }
  if (!FLAC__stream_encoder_finish(e)) return fail("FLAC encoding failed: {}", encoder_error(e));

  std::vector<uint8_t>& b = stream.bytes;
  keep_streaminfo_only(b);
  // State the fixed block size as the minimum too, even when the last block is shorter.
  if (b.size() > 12 && std::memcmp(b.data(), "fLaC", 4) == 0 && (b[4] & 0x7F) == 0) {
    b[8] = b[10];
    b[9] = b[11];
  }

  return write_replacing(path,
                         std::span<const char>(reinterpret_cast<const char*>(b.data()), b.size()));
}

Status write_whole(const std::string& path, std::span<const char> bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  return write_replacing(path, bytes);
}

}  // namespace melvark
