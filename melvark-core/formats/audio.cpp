/*
 * Turns FLAC and WAV bytes into stereo float samples. The first four bytes choose the format, and
 * either decoder pushes its sound block by block into a BlockSink, so a caller can measure a long
 * file without holding it whole. Reading by path maps the file, gives its pages back as decoding
 * moves on and puts the path in front of any message. The functions that return samples collect
 * that same stream, then split or resample it. A FLAC stream may be decoded twice, so a receiver
 * has to begin afresh each time it is given the rate.
 */
#include "melvark-core/formats/audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>

#include <FLAC/stream_decoder.h>

#include "melvark-core/base/numtext.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/formats/wav.h"

namespace melvark::audio {
namespace {

// A status without a case of its own takes its text from libFLAC's table, which the status value
// indexes directly.
std::string error_status_text(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "Ill-formed FLAC stream: lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "Ill-formed FLAC stream: invalid frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "Ill-formed FLAC stream: frame CRC mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "A currently unsupported feature of the FLAC format was encountered: unparseable "
             "stream";
    default:
      return "Ill-formed FLAC stream: " + std::string(FLAC__StreamDecoderErrorStatusString[status]);
  }
}

// Decoding state shared with libFLAC's callbacks. The stream comes from memory (or a mapped
// file, whose pages are given back as they are read) and goes to the sink a frame at a time.
struct FlacRun {
  // Not owned: the caller's memory or mapping has to outlive the decoder.
  std::span<const uint8_t> bytes;
  // The next byte to hand to libFLAC; it only grows within one attempt.
  std::size_t pos = 0;
  // Null when the bytes belong to a caller, and then no pages are given back.
  MappedFile* mapped = nullptr;
  // STREAMINFO's minimum block size (bytes 8 and 9) read as its maximum (bytes 10 and 11).
  bool min_as_max = false;
  const BlockSink* sink = nullptr;
  std::vector<float> left, right;  // the frame being handed on
  unsigned bits = 0;
  unsigned channels = 0;
  uint32_t sample_rate = 0;
  uint64_t total_frames = 0;  // 0 when STREAMINFO does not say
  uint64_t frames = 0;        // decoded so far
  bool have_info = false;
  // Set together with message at the first fault; from then on reads and writes abort.
  bool failed = false;
  std::string message;
};

// On entry *bytes is the room in the buffer, on return the count delivered. A count of 0 goes with
// end of stream or abort.
FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                      size_t* bytes, void* data) {
  auto* run = static_cast<FlacRun*>(data);
  if (run->failed) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  std::size_t left = run->bytes.size() - run->pos;
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  std::size_t n = std::min(left, *bytes);
  std::memcpy(buffer, run->bytes.data() + run->pos, n);
  // Only the copy in libFLAC's buffer is changed, and each byte is tested by its place in the
  // file, so a read that ends between bytes 8 and 9 still works. With 02 40 10 00 at bytes 8 to
  // 11, a minimum of 576 and a maximum of 4096, the decoder sees 10 00 10 00.
  if (run->min_as_max) {
    for (std::size_t at = 8; at < 10; ++at) {
      if (at >= run->pos && at < run->pos + n) buffer[at - run->pos] = run->bytes[at + 2];
    }
  }
  run->pos += n;
  // libFLAC never reads back, so what it has taken can go.
  if (run->mapped) run->mapped->release_before(run->pos);
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
  auto* run = static_cast<FlacRun*>(data);
  if (run->failed) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  // A frame whose channel count differs from STREAMINFO's is refused below, since buffer holds
  // just the channels of this frame and a second one might not be there.
  const unsigned bits = run->have_info ? run->bits : frame->header.bits_per_sample;
  const unsigned channels = run->have_info ? run->channels : frame->header.channels;
  if (channels != frame->header.channels) {
    run->failed = true;
    run->message = "Ill-formed FLAC stream: channel count changed";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // The block size counts samples per channel, the same unit as STREAMINFO's total, so the two
  // compare directly.
  const unsigned n = frame->header.blocksize;
  run->frames += n;
  // Frames beyond STREAMINFO's count make the file invalid however it goes on; stopping here
  // keeps a small damaged file from decoding into gigabytes.
  if (run->total_frames != 0 && run->frames > run->total_frames) {
    run->failed = true;
    run->message = fmt::format(
        "Ill-formed FLAC stream: more than the {} samples per channel its STREAMINFO gives",
        run->total_frames);
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Maps the integer range to -1..1 by dividing by 2^(bits - 1): at 16 bits, -32768 becomes -1 and
  // 32767 becomes about 0.99997. A depth of 0 is taken as 1 to keep the exponent from going
  // negative.
  const float scale = 1.0f / std::ldexp(1.0f, static_cast<int>(bits == 0 ? 1 : bits) - 1);
  // Mono is doubled; channels from the third on are dropped.
  const FLAC__int32* l = buffer[0];
  const FLAC__int32* r = buffer[channels > 1 ? 1 : 0];
  // The vectors are reused for the next frame, so the sink must copy whatever it wants to keep
  // beyond the call.
  run->left.resize(n);
  run->right.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    run->left[i] = static_cast<float>(l[i]) * scale;
    run->right[i] = static_cast<float>(r[i]) * scale;
  }
  run->sink->block(run->left, run->right);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Runs while flac_once reads the metadata, before any audio frame, which is what puts the sink's
// start ahead of its first block. It runs once more if the stream is retried.
void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* data) {
  auto* run = static_cast<FlacRun*>(data);
  if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& info = meta->data.stream_info;
  run->bits = info.bits_per_sample;
  run->channels = info.channels;
  run->sample_rate = info.sample_rate;
  run->total_frames = info.total_samples;
  run->have_info = true;
  run->sink->start(info.sample_rate);
}

// One fault can set off further errors as the decoder searches for the next frame; the first
// message is kept. Nothing stops here: the flag is acted on by the other callbacks and by the loop
// in flac_once.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* run = static_cast<FlacRun*>(data);
  if (!run->failed) {
    run->failed = true;
    run->message = error_status_text(status);
  }
}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// One complete attempt with a fresh decoder and fresh state. It reads the metadata, then the
// frames, then checks in turn for a reported fault, the end state, the sample count and the MD5
// signature. Blocks already handed to the sink are not taken back on failure.
Status flac_once(std::span<const uint8_t> bytes, bool min_as_max, MappedFile* mapped,
                 const BlockSink& sink) {
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> dec(FLAC__stream_decoder_new());
  if (!dec) return fail("cannot create a FLAC decoder");
  FlacRun run;
  run.bytes = bytes;
  run.mapped = mapped;
  run.min_as_max = min_as_max;
  run.sink = &sink;
  // libFLAC accepts this setting only before the decoder is initialised.
  FLAC__stream_decoder_set_md5_checking(dec.get(), true);
  // The four null callbacks are seek, tell, length and end of file: without them libFLAC can only
  // read forward, which on_read relies on.
  if (FLAC__stream_decoder_init_stream(dec.get(), on_read, nullptr, nullptr, nullptr, nullptr,
                                       on_write, on_metadata, on_error,
                                       &run) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return fail("cannot start the FLAC decoder");
  }
  // A fault recorded by a callback is reported first because it is more exact than the two general
  // messages after it.
  if (!FLAC__stream_decoder_process_until_end_of_metadata(dec.get()) || !run.have_info) {
    if (run.failed) return fail(run.message);
    if (!run.have_info) return fail("Ill-formed FLAC stream: streaminfo block missing");
    return fail("Expected one more byte.");
  }
  if (run.failed) return fail(run.message);
  // Frame by frame, so that a fault stops decoding where it happens.
  while (true) {
    bool ok = FLAC__stream_decoder_process_single(dec.get());
    auto state = FLAC__stream_decoder_get_state(dec.get());
    if (run.failed || !ok) break;
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) break;
  }
  // A damaged or cut-off stream is refused whole: a measurement of the part before the fault
  // would be reported as that of the file.
  if (run.failed) return fail(run.message);
  // The loop can also end because a step failed or the decoder aborted without a recorded fault;
  // anything but a regular end of stream is an error.
  if (FLAC__stream_decoder_get_state(dec.get()) != FLAC__STREAM_DECODER_END_OF_STREAM) {
    return fail("Ill-formed FLAC stream: {}",
                FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(dec.get())]);
  }
  // A total of 0 means the length is unknown, so there is nothing to compare. Too many frames were
  // already refused in on_write, which leaves too few as the case caught here.
  if (run.total_frames != 0 && run.frames != run.total_frames) {
    return fail(
        "Ill-formed FLAC stream: {} of its {} samples per channel are present (the file "
        "is truncated)",
        run.frames, run.total_frames);
  }
  // Has to come last: finishing compares the signature over all decoded samples and also resets
  // the decoder, after which its end state can no longer be asked for.
  if (!FLAC__stream_decoder_finish(dec.get())) {
    return fail("Ill-formed FLAC stream: MD5 signature mismatch");
  }
  return {};
}

// Any failure of the first attempt can lead to the second, not just a refused block size, so the
// sink may see start and blocks again after a late fault.
Status flac_stream(std::span<const uint8_t> b, MappedFile* mapped, const BlockSink& sink) {
  Status first = flac_once(b, false, mapped, sink);
  if (first) return first;
  // Some encoders count the short last block in STREAMINFO's minimum block size, which strict
  // decoders refuse; try once more with the minimum set to the maximum.
  if (b.size() > 12 && (b[4] & 0x7F) == 0 && (b[8] != b[10] || b[9] != b[11])) {
    // Reached only if the first metadata block is STREAMINFO (type 0 once the last-block bit is
    // masked off) and its two block sizes differ; with equal sizes the second attempt would read
    // the same bytes.
    if (flac_once(b, true, mapped, sink)) return {};
  }
  // Both attempts failed, or no second one was made: the message about the unchanged bytes is the
  // one to report.
  return first;
}

// 64k frames a block: large enough that the calls cost nothing, small enough to hold.
constexpr std::size_t kWavBlockFrames = 65536;

Status wav_stream(std::span<const uint8_t> bytes, MappedFile* mapped, const BlockSink& sink) {
  Result<wav::Located> at = wav::locate(bytes);
  if (!at) return std::move(at).take_error();
  const wav::Format& f = at->format;
  sink.start(f.sample_rate);
  // Blocks are cut at multiples of this, so no frame is split between two of them. For 24-bit
  // stereo it is 6 bytes, and a full block is 393216 bytes.
  const std::size_t frame_bytes = std::size_t{f.bytes_per_sample} * f.channels;
  std::vector<float> samples, left, right;
  for (std::size_t done = 0; done < at->data_bytes;) {
    const std::size_t n = std::min(at->data_bytes - done, kWavBlockFrames * frame_bytes);
    // Emptied each time so that the frame count below covers this block alone.
    samples.clear();
    wav::decode_samples(f, bytes.subspan(at->data_offset + done, n), samples);
    done += n;
    // Comes after decoding, when the block's samples are already in their own vector and its bytes
    // are not needed again.
    if (mapped) mapped->release_before(at->data_offset + done);
    const std::size_t frames = samples.size() / f.channels;
    left.resize(frames);
    right.resize(frames);
    // For mono both outputs read channel 0; otherwise the second is channel 1 and later channels
    // are passed over.
    const std::size_t second = f.channels > 1 ? 1 : 0;
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = samples[i * f.channels];
      right[i] = samples[i * f.channels + second];
    }
    sink.block(left, right);
  }
  return {};
}

// Collects a stream as interleaved stereo; a retried stream starts over.
struct Collected {
  Interleaved out;
  // Both functions capture this, so a Collected must stay where it was made: a copy's sink would
  // still fill the original. Callers keep it as a local and move out alone.
  BlockSink sink{[this](uint32_t rate) {
                   // Without this, a retried FLAC stream would follow the samples of its failed
                   // attempt.
                   out.samples.clear();
                   out.sample_rate = rate;
                 },
                 [this](std::span<const float> left, std::span<const float> right) {
                   for (std::size_t i = 0; i < left.size(); ++i) {
                     out.samples.push_back(left[i]);
                     out.samples.push_back(right[i]);
                   }
                 }};
};

}  // namespace

std::vector<float> stereo(std::span<const float> samples, std::size_t channels) {
  std::vector<float> out;
  if (samples.empty() || channels == 0) return out;
  if (channels == 1) {
    out.reserve(samples.size() * 2);
    for (float x : samples) {
      out.push_back(x);
      out.push_back(x);
    }
    return out;
  }
  // The extra 2 leave room for a last frame that is cut short but still has a pair. With 3
  // channels, 8 samples give pairs at 0, 3 and 6, while 7 samples give only the first two.
  out.reserve(samples.size() / channels * 2 + 2);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    if (samples.size() - i < 2) break;  // a lone trailing sample makes no pair
    out.push_back(samples[i]);
    out.push_back(samples[i + 1]);
  }
  return out;
}

Result<Interleaved> flac(std::span<const uint8_t> bytes) {
  Collected c;
  if (Status s = flac_stream(bytes, nullptr, c.sink); !s) return std::move(s).take_error();
  return std::move(c.out);
}

Result<Interleaved> wav(std::span<const uint8_t> bytes) {
  Collected c;
  if (Status s = wav_stream(bytes, nullptr, c.sink); !s) return std::move(s).take_error();
  return std::move(c.out);
}

namespace {

// The content decides, not the file name. "RIFF" names just the container, so wav_stream may still
// refuse the file.
Status stream_bytes(std::span<const uint8_t> b, MappedFile* mapped, const BlockSink& sink) {
  if (b.size() >= 4 && std::memcmp(b.data(), "fLaC", 4) == 0) return flac_stream(b, mapped, sink);
  if (b.size() >= 4 && std::memcmp(b.data(), "RIFF", 4) == 0) return wav_stream(b, mapped, sink);
  return fail("neither a FLAC nor a WAV file");
}

}  // namespace

Status stream(std::span<const uint8_t> bytes, const BlockSink& sink) {
  return stream_bytes(bytes, nullptr, sink);
}

Status stream(const std::string& path, const BlockSink& sink) {
  // The mapping is owned here and lasts until decoding is done, as the decoders work on views of
  // it.
  Result<MappedFile> file = MappedFile::open(path);
  if (!file) return fail("{}: {}", path, file.error());
  uint32_t rate = 0;
  // Notes the rate on its way to the caller's sink so that it can be checked after decoding.
  const BlockSink counted{[&](uint32_t r) {
                            rate = r;
                            sink.start(r);
                          },
                          sink.block};
  if (Status done = stream_bytes(file->bytes(), &*file, counted); !done) {
    return fail("{}: {}", path, done.error());
  }
  // No time base: every duration, loudness window and resampling step would be infinite.
  if (rate == 0) return fail("{}: the sample rate is 0 Hz", path);
  return {};
}

Result<Interleaved> decode(const std::string& path) {
  Collected c;
  if (Status s = stream(path, c.sink); !s) return std::move(s).take_error();
  return std::move(c.out);
}

Result<Channels> read_audio_file(const std::string& path) {
  auto d = decode(path);
  if (!d) return std::move(d).take_error();
  Channels c;
  const std::size_t n = d->samples.size() / 2;
  c.left.resize(n);
  c.right.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.left[i] = d->samples[2 * i];
    c.right[i] = d->samples[2 * i + 1];
  }
  c.sample_rate = d->sample_rate;
  return c;
}

// Output frame i is read at source position i * step, between two source frames as a rule. The
// result can be a few frames shorter than the exact duration, or empty for a file of two frames or
// fewer.
Result<Channels> load_audio(const std::string& path, uint32_t target_rate) {
  auto d = decode(path);
  if (!d) return std::move(d).take_error();
  const uint32_t rate = d->sample_rate;
  const std::size_t n = d->samples.size() / 2;
  Channels c;
  c.sample_rate = target_rate;
  if (rate == target_rate) {
    c.left.resize(n);
    c.right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      c.left[i] = d->samples[2 * i];
      c.right[i] = d->samples[2 * i + 1];
    }
    return c;
  }
  if (target_rate == 0) return fail("{}: cannot resample to 0 Hz", path);
  const double step = static_cast<double>(rate) / target_rate;
  // Two limits on the length: by_rate keeps the duration, and by_end keeps every position below n
  // - 2, so that frame p + 2 exists. For 48000 frames from 48000 to 24000 Hz they are 24000 and
  // 23999, and the smaller counts.
  const double by_rate = std::floor(static_cast<double>(target_rate) * n / rate);
  const double by_end = std::floor(std::max(0.0, (static_cast<double>(n) - 2.0) / step));
  const std::size_t m = static_cast<std::size_t>(std::max(0.0, std::min(by_rate, by_end)));
  c.left.resize(m);
  c.right.resize(m);
  // The clamp matters at the very start, where p - 1 is -1 and the first frame is used twice.
  auto at = [&](std::ptrdiff_t frame, int ch) {
    frame = std::clamp<std::ptrdiff_t>(frame, 0, static_cast<std::ptrdiff_t>(n) - 1);
    return static_cast<double>(d->samples[2 * static_cast<std::size_t>(frame) + ch]);
  };
  for (std::size_t i = 0; i < m; ++i) {
    // Multiplied out rather than summed step by step, so rounding errors do not build up over a
    // long file.
    const double pos = static_cast<double>(i) * step;
    const double fp = std::floor(pos);
    const double t = pos - fp;
    const auto p = static_cast<std::ptrdiff_t>(fp);
    for (int ch = 0; ch < 2; ++ch) {
      // The cubic runs through y1 at t = 0 and y2 at t = 1; y0 and y3 set its slopes there. For 0,
      // 0, 1, 1 at t = 0.5 the coefficients are -1, 1.5 and 0.5, and the result is 0.5.
      const double y0 = at(p - 1, ch), y1 = at(p, ch), y2 = at(p + 1, ch), y3 = at(p + 2, ch);
      const double a = -0.5 * y0 + 1.5 * y1 - 1.5 * y2 + 0.5 * y3;
      const double b = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
      const double cc = 0.5 * y2 - 0.5 * y0;
      const double out = ((a * t + b) * t + cc) * t + y1;
      (ch == 0 ? c.left : c.right)[i] = static_cast<float>(out);
    }
  }
  return c;
}

std::optional<std::string> sample_fault(float x) {
  // Tested first because a NaN compares false with the limit below and would pass as measurable. A
  // sample of exactly 1e6 is accepted.
  if (!std::isfinite(x)) return std::string("that is not a finite number");
  if (std::fabs(x) > kLoudestSample) {
    return fmt::format("of {} (beyond +120 dBFS)", readable_number(x));
  }
  return std::nullopt;
}

}  // namespace melvark::audio
