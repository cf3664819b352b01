#include "melvark/files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/replace.h"

namespace melvark {
namespace {

constexpr unsigned kBlock = 4096;

// Where libFLAC's output goes. The metadata it writes before the first frame (and amends at the
// end: the MD5 signature, the sample count, the frame sizes) stays in `header`, at libFLAC's own
// positions; the frames go straight on to `file` one after another (or nowhere when there is no
// file), after our shorter header (`final_header`), and are never gone back to.
struct Sink {
  std::FILE* file = nullptr;
  const std::vector<uint8_t>* known_header = nullptr;  // written ahead of the first frame
  std::vector<uint8_t> header;
  bool frames_begun = false;
  uint64_t pos = 0;  // libFLAC's position
  int error = 0;     // errno of a failed write
};

// Our header from libFLAC's: STREAMINFO alone, and the fixed block size stated as the minimum
// too, even when the last block is shorter.
std::vector<uint8_t> final_header(std::vector<uint8_t> b);

bool put(Sink& s, const uint8_t* data, std::size_t n) {
  if (s.file && std::fwrite(data, 1, n, s.file) != n) {
    s.error = errno ? errno : EIO;
    return false;
  }
  return true;
}

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        size_t n, uint32_t samples, uint32_t, void* data) {
  auto* s = static_cast<Sink*>(data);
  if (!s->frames_begun && samples > 0) {
    // The first frame: the metadata is complete up to its final values.
    s->frames_begun = true;
    const std::vector<uint8_t> ahead = s->known_header ? *s->known_header : final_header(s->header);
    if (!put(*s, ahead.data(), ahead.size())) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  if (!s->frames_begun || s->pos < s->header.size()) {
    if (s->frames_begun && s->pos + n > s->header.size()) {
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;  // never done by libFLAC
    }
    if (s->pos + n > s->header.size()) s->header.resize(s->pos + n);
    std::memcpy(s->header.data() + s->pos, buffer, n);
  } else if (!put(*s, buffer, n)) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  s->pos += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// libFLAC goes back only to amend the metadata at the end; its position is all it needs.
FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  auto* s = static_cast<Sink*>(data);
  if (s->frames_begun && offset >= s->header.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  s->pos = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                      void* data) {
  *offset = static_cast<const Sink*>(data)->pos;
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

std::vector<uint8_t> final_header(std::vector<uint8_t> b) {
  keep_streaminfo_only(b);
  if (b.size() > 12 && std::memcmp(b.data(), "fLaC", 4) == 0 && (b[4] & 0x7F) == 0) {
    b[8] = b[10];
    b[9] = b[11];
  }
  return b;
}

// Encodes the render's samples into `sink`, 4096 frames at a time. On success `sink.header`
// holds libFLAC's finished metadata.
Status encode(uint32_t sample_rate, std::size_t n, const StereoRead& read, unsigned bits,
              Sink& sink) {
  const float scale = static_cast<float>((1u << (bits - 1)) - 1);
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> enc(FLAC__stream_encoder_new());
  if (!enc) return fail("FLAC encoding failed: cannot create an encoder");
  FLAC__StreamEncoder* e = enc.get();
  bool ok = FLAC__stream_encoder_set_channels(e, 2) &&
            FLAC__stream_encoder_set_bits_per_sample(e, bits) &&
            FLAC__stream_encoder_set_sample_rate(e, sample_rate) &&
            FLAC__stream_encoder_set_blocksize(e, kBlock) &&
            FLAC__stream_encoder_set_compression_level(e, 5) &&
            FLAC__stream_encoder_set_total_samples_estimate(e, n) &&
            FLAC__stream_encoder_set_streamable_subset(e, false);
  if (!ok) return fail("FLAC config: {}", encoder_error(e));

  auto init = FLAC__stream_encoder_init_stream(e, on_write, on_seek, on_tell, nullptr, &sink);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    if (sink.error) return fail(std::strerror(sink.error));
    return fail("FLAC encoding failed: {}", FLAC__StreamEncoderInitStatusString[init]);
  }
  std::vector<FLAC__int32> interleaved(2 * kBlock);
  std::vector<float> left(kBlock), right(kBlock);
  for (std::size_t i = 0; i < n; i += kBlock) {
    const auto frames = static_cast<uint32_t>(std::min<std::size_t>(kBlock, n - i));
    read(i, std::span(left).first(frames), std::span(right).first(frames));
    for (std::size_t j = 0; j < frames; ++j) {
      for (int c = 0; c < 2; ++c) {
        const float x = (c == 0 ? left : right)[j];
        const float clamped = std::isnan(x) ? x : std::fmin(std::fmax(x, -1.0f), 1.0f);
        interleaved[2 * j + c] = saturate_cast<int32_t>(std::round(clamped * scale));
      }
    }
    if (!FLAC__stream_encoder_process_interleaved(e, interleaved.data(), frames)) {
      if (sink.error) return fail(std::strerror(sink.error));
      return fail("FLAC encoding failed: {}", encoder_error(e));
    }
  }
  if (!FLAC__stream_encoder_finish(e)) {
    if (sink.error) return fail(std::strerror(sink.error));
    return fail("FLAC encoding failed: {}", encoder_error(e));
  }
  return {};
}

}  // namespace

Status write_replacing(const std::string& path, std::span<const char> bytes) {
  const platform::OutputPlace place = platform::prepare_output(path);
  if (!place.refused.empty()) return fail(place.refused);
  if (place.in_place) {
    return platform::write_in_place(platform::path_of(place.target), std::as_bytes(bytes));
  }
  return platform::write_replacing(platform::path_of(place.target),
                                   platform::path_of(platform::part_path(place.target)),
                                   std::as_bytes(bytes), platform::PartFile::kOrdinary);
}

Status write_flac(const std::string& path, const Rendered& rendered, unsigned bits) {
  return write_flac(path, rendered.sample_rate, std::min(rendered.left.size(), rendered.right.size()),
                    [&](std::size_t first, std::span<float> left, std::span<float> right) {
                      std::copy_n(rendered.left.begin() + static_cast<std::ptrdiff_t>(first),
                                  left.size(), left.begin());
                      std::copy_n(rendered.right.begin() + static_cast<std::ptrdiff_t>(first),
                                  right.size(), right.begin());
                    },
                    bits);
}

Status write_flac(const std::string& path, uint32_t sample_rate, std::size_t frames,
                  const StereoRead& read, unsigned bits) {
  if (bits != 16 && bits != 24) return fail("FLAC config: {} bits per sample (16 or 24)", bits);
  const platform::OutputPlace place = platform::prepare_output(path);
  if (!place.refused.empty()) return fail(place.refused);
  const std::string written = place.in_place ? place.target : platform::part_path(place.target);
  std::FILE* file = open_stream(written, "wb");
  if (!file) return fail(std::strerror(errno));
  if (!place.in_place) platform::register_part(written);
  // A part file that did not become the target is removed; a device or FIFO is left as it is.
  auto give_up = [&](Status s) {
    if (file) std::fclose(file);
    if (!place.in_place) {
      std::error_code ignored;
      std::filesystem::remove(platform::path_of(written), ignored);
      platform::unregister_part(written);
    }
    return s;
  };
  std::vector<char> buffer(1 << 18);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());

  // STREAMINFO's final values are known only once every frame is encoded. A file is given them
  // by going back to its start; a FIFO or device cannot go back, so the samples are encoded once
  // without writing to learn them, and then again behind them.
  const bool seekable = std::fseek(file, 0, SEEK_CUR) == 0;
  std::vector<uint8_t> known;
  if (!seekable) {
    Sink probe;
    if (Status s = encode(sample_rate, frames, read, bits, probe); !s) return give_up(s);
    known = final_header(std::move(probe.header));
  }
  Sink sink;
  sink.file = file;
  if (!seekable) sink.known_header = &known;
  if (Status s = encode(sample_rate, frames, read, bits, sink); !s) return give_up(s);
  if (!sink.frames_begun || (seekable && !sink.known_header)) {
    const std::vector<uint8_t> header = final_header(std::move(sink.header));
    if ((sink.frames_begun && std::fseek(file, 0, SEEK_SET) != 0) ||
        std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
      return give_up(fail(std::strerror(errno)));
    }
  }
  const bool flushed = std::fflush(file) == 0;
  const int flush_error = errno;
  const bool closed = std::fclose(std::exchange(file, nullptr)) == 0;
  if (!flushed || !closed) return give_up(fail(std::strerror(flushed ? errno : flush_error)));
  if (place.in_place) return {};
  Status replaced =
      platform::replace_with(platform::path_of(written), platform::path_of(place.target));
  platform::unregister_part(written);
  return replaced;
}

std::optional<std::string> clashing_outputs(std::span<const NamedFile> inputs,
                                            std::span<const NamedFile> outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile& out = outputs[i];
    if (platform::is_special_file(out.path)) continue;
    for (const NamedFile& in : inputs) {
      if (platform::same_file(out.path, in.path)) {
        return fmt::format("{} {} is {} itself; it would be overwritten", out.option, out.path,
                           in.what);
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (platform::same_file(out.path, outputs[j].path)) {
        return fmt::format("{} {} is the same file as {} {}; give each output its own name",
                           out.option, out.path, outputs[j].option, outputs[j].path);
      }
    }
  }
  return std::nullopt;
}

Status write_whole(const std::string& path, std::span<const char> bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = platform::path_of(path);
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  return write_replacing(path, bytes);
}

}  // namespace melvark
