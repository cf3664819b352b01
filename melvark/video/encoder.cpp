#include "melvark/video/encoder.h"

#include "melvark-core/platform/paths.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "melvark-core/cast.h"
#include "melvark-core/signal/loudness.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/platform/file_system.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace melvark::make {
namespace {

// x264's speed preset: the pictures are flat graphics at a generous bit rate, where the slower
// presets buy little; "veryfast" keeps a long song's video to a few minutes on two cores while
// keeping every High-profile tool the profile promises (8x8 transforms, CABAC).
constexpr const char* kX264Preset = "veryfast";
// Only the fixed key-frame distance makes key frames: a scene cut must not add one.
constexpr const char* kX264Params = "scenecut=0";
// AAC LC frames are 1024 samples long; the sound is handed over in slices of 1600.
constexpr int kAacFrame = 1024;
// Pictures made ahead of the encoder: enough to ride out one slow frame (the card's blend, a
// dense scene) on either side, at 3 MB each for a 1080 x 1920 frame.
constexpr std::size_t kFramesAhead = 4;

Encoded failed(std::string message) {
  return Encoded{Encoded::Outcome::Failed, std::move(message), false};
}
Encoded no_encoder() { return Encoded{Encoded::Outcome::NoEncoder, {}, false}; }

// A failed FFmpeg call: the step's name, ": " and FFmpeg's own description of the code.
Encoded av_failed(std::string_view step, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return failed(std::string(step) + ": " + text);
}

std::optional<std::string> render_node() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/dev/dri", ec), end;
  std::vector<std::string> nodes;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::text_of(it->path().filename());
    if (name.rfind("renderD", 0) == 0) nodes.push_back(platform::text_of(it->path()));
  }
  if (nodes.empty()) return std::nullopt;
  std::sort(nodes.begin(), nodes.end());
  return nodes.front();
}

const AVCodec* software_h264() { return avcodec_find_encoder_by_name("libx264"); }
const AVCodec* hardware_h264() { return avcodec_find_encoder_by_name("h264_vaapi"); }
const AVCodec* aac() { return avcodec_find_encoder_by_name("aac"); }
const AVCodec* aac_decoder() { return avcodec_find_decoder(AV_CODEC_ID_AAC); }

// Every FFmpeg object of one video file, freed together. The file is finalised only by
// `finish`; a writer dropped before that closes the file as it stands.
struct Writer {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  AVBufferRef* device = nullptr;  // VA-API only
  std::vector<AVFrame*> pictures;  // NV12 in memory: the ring the frames are made into
  AVFrame* uploaded = nullptr;    // VA-API surface
  AVFrame* sound = nullptr;       // one AAC frame, float planar
  AVAudioFifo* fifo = nullptr;
  AVCodecContext* check = nullptr;  // decodes the sound's packets again, for their true peak
  AVFrame* checked = nullptr;
  loudness::TruePeak decoded_peak{0.0f, 0.0f};
  float decoded_sample_peak = 0.0f;
  AVPacket* packet = nullptr;
  std::vector<float> left, right;  // one slice of sound on its way into the FIFO
  CodedSound* keep = nullptr;        // where the sound's packets go when they are kept
  // The video's sound, muxed with the pictures once it has come; until then the pictures'
  // packets go to the spill file.
  SoundHandOff* hand_off = nullptr;
  std::size_t next_sound = 0;  // its next packet to mux
  std::string spill_path;
  std::FILE* spill = nullptr;
  AVPacket* spilled = nullptr;  // a picture's packet read back from the spill file
  AVPacket* coded = nullptr;    // a packet of the coded sound on its way into the file
  int64_t sound_pts = 0;
  // Whole frames by which pictures and sound both start late, so that the AAC encoder's priming
  // plays during them, and the silence that fills the rest of them ahead of the sound.
  uint64_t lead_frames = 0;
  int lead_silence = 0;

  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (spill) std::fclose(spill);
    av_packet_free(&spilled);
    av_packet_free(&coded);
    av_packet_free(&packet);
    for (AVFrame*& p : pictures) av_frame_free(&p);
    av_frame_free(&uploaded);
    av_frame_free(&sound);
    av_frame_free(&checked);
    if (fifo) av_audio_fifo_free(fifo);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avcodec_free_context(&check);
    av_buffer_unref(&device);
    if (format) {
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Measures the decoded sound of one AAC packet; none flushes the decoder.
  int check_sound(const AVPacket* coded) {
    int status = avcodec_send_packet(check, coded);
    if (status < 0) return status;
    while (true) {
      status = avcodec_receive_frame(check, checked);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
      if (status < 0) return status;
      if (checked->format != AV_SAMPLE_FMT_FLTP || checked->ch_layout.nb_channels != 2) {
        return AVERROR(EINVAL);
      }
      const auto n = static_cast<std::size_t>(checked->nb_samples);
      const std::span<const float> l(reinterpret_cast<const float*>(checked->data[0]), n);
      const std::span<const float> r(reinterpret_cast<const float*>(checked->data[1]), n);
      decoded_sample_peak =
          std::max({decoded_sample_peak, loudness::sample_peak(l), loudness::sample_peak(r)});
      decoded_peak.add(l, r);
      av_frame_unref(checked);
    }
  }

  // The true peak of everything decoded so far, in dB.
  double decoded_true_peak_db() const {
    const double interpolated = decoded_peak.db();
    const double sampled = decoded_sample_peak > 0.0f
                               ? 20.0 * std::log10(static_cast<double>(decoded_sample_peak))
                               : -std::numeric_limits<double>::infinity();
    return std::max(interpolated, sampled);
  }

  // Takes every packet the encoder has ready: the pictures' into the file (or the spill file),
  // the sound's measured and, when asked, kept.
  int drain(AVCodecContext* codec) {
    while (true) {
      int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      if (codec == video) {
        r = put_picture(packet);
        if (r < 0) return r;
        continue;
      }
      r = check_sound(packet);
      if (r < 0) return r;
      if (keep) {
        CodedSound::Packet kept{packet->pts, packet->dts, packet->duration, keep->bytes.size(),
                                static_cast<uint32_t>(packet->size), packet->flags};
        keep->bytes.insert(keep->bytes.end(), packet->data, packet->data + packet->size);
        keep->packets.push_back(kept);
      }
      av_packet_unref(packet);
    }
  }

  // One record of the spill file: the packet's times and flags, then its bytes.
  struct Spilled {
    int64_t pts, dts, duration;
    int32_t flags, size;
  };

  int put_picture(AVPacket* p) {
    if (hand_off->state() != SoundHandOff::State::Ready) {
      if (!spill) {
        spill = open_stream(spill_path, "w+b");
        if (!spill) return AVERROR(errno);
      }
      const Spilled head{p->pts, p->dts, p->duration, p->flags, p->size};
      const bool written = std::fwrite(&head, sizeof head, 1, spill) == 1 &&
                           std::fwrite(p->data, 1, static_cast<std::size_t>(p->size), spill) ==
                               static_cast<std::size_t>(p->size);
      av_packet_unref(p);
      return written ? 0 : AVERROR(EIO);
    }
    const int r = catch_up();
    return r < 0 ? r : mux_picture(p);
  }

  // The pictures set aside while the sound was made, into the file with the sound; the spill
  // file is emptied afterwards, so that it holds no disk space while the rest is encoded.
  int catch_up() {
    if (!spill) return 0;
    if (std::fflush(spill) != 0 || std::fseek(spill, 0, SEEK_SET) != 0) return AVERROR(EIO);
    while (true) {
      Spilled head{};
      if (std::fread(&head, sizeof head, 1, spill) != 1) break;
      int r = av_new_packet(spilled, head.size);
      if (r < 0) return r;
      if (std::fread(spilled->data, 1, static_cast<std::size_t>(head.size), spill) !=
          static_cast<std::size_t>(head.size)) {
        return AVERROR(EIO);
      }
      spilled->pts = head.pts;
      spilled->dts = head.dts;
      spilled->duration = head.duration;
      spilled->flags = head.flags;
      r = mux_picture(spilled);
      if (r < 0) return r;
    }
    if (std::ferror(spill)) return AVERROR(EIO);
    std::fclose(spill);
    spill = nullptr;
    std::error_code ignored;
    std::filesystem::resize_file(spill_path, 0, ignored);
    return 0;
  }

  // A picture's packet into the file, after the sound's packets up to a little past its time:
  // the writer interleaves both streams by time as it writes.
  int mux_picture(AVPacket* p) {
    const double until_s = static_cast<double>(p->dts) * av_q2d(video->time_base) + 1.0;
    int r = mux_sound(static_cast<int64_t>(until_s * kSoundRate));
    if (r < 0) return r;
    av_packet_rescale_ts(p, video->time_base, video_stream->time_base);
    p->stream_index = video_stream->index;
    return av_interleaved_write_frame(format, p);  // takes the packet's data
  }

  // The coded sound's packets whose time comes before `until` (in samples) into the file.
  int mux_sound(int64_t until) {
    const CodedSound& sound = hand_off->sound();
    while (next_sound < sound.packets.size() && sound.packets[next_sound].dts < until) {
      const CodedSound::Packet& kept = sound.packets[next_sound++];
      int r = av_new_packet(coded, static_cast<int>(kept.size));
      if (r < 0) return r;
      std::memcpy(coded->data, sound.bytes.data() + kept.offset, kept.size);
      coded->pts = kept.pts;
      coded->dts = kept.dts;
      coded->duration = kept.duration;
      coded->flags = kept.flags;
      av_packet_rescale_ts(coded, audio->time_base, audio_stream->time_base);
      coded->stream_index = audio_stream->index;
      r = av_interleaved_write_frame(format, coded);
      if (r < 0) return r;
    }
    return 0;
  }

  int send_picture(AVFrame* frame) {
    const int r = avcodec_send_frame(video, frame);
    return r < 0 ? r : drain(video);
  }

  // Whole AAC frames from the FIFO, or at the end whatever is left as a last, shorter one.
  int send_sound(bool last) {
    while (av_audio_fifo_size(fifo) >= kAacFrame || (last && av_audio_fifo_size(fifo) > 0)) {
      const int n = std::min(kAacFrame, av_audio_fifo_size(fifo));
      int r = av_frame_make_writable(sound);
      if (r < 0) return r;
      sound->nb_samples = n;
      if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(sound->data), n) != n) {
        return AVERROR(EIO);
      }
      sound->pts = sound_pts;
      sound_pts += n;
      r = avcodec_send_frame(audio, sound);
      if (r < 0) return r;
      r = drain(audio);
      if (r < 0) return r;
    }
    return 0;
  }

  // Queues `frames` stereo frames, interleaved 16-bit `values` or silence when none, and encodes
  // what makes whole AAC frames.
  int add_sound(const int16_t* values, std::size_t frames) {
    left.resize(std::max(left.size(), frames));
    right.resize(std::max(right.size(), frames));
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = values ? static_cast<float>(values[2 * i]) / 32768.0f : 0.0f;
      right[i] = values ? static_cast<float>(values[2 * i + 1]) / 32768.0f : 0.0f;
    }
    void* planes[2] = {left.data(), right.data()};
    const int count = static_cast<int>(frames);
    if (av_audio_fifo_write(fifo, planes, count) != count) return AVERROR(ENOMEM);
    return send_sound(false);
  }

  // The end of the sound: the last, shorter AAC frame and whatever the encoder and the check
  // still hold.
  int finish_sound() {
    int r = send_sound(true);
    if (r >= 0) r = avcodec_send_frame(audio, nullptr);
    if (r >= 0) r = drain(audio);
    if (r >= 0) r = check_sound(nullptr);
    return r;
  }
};

// The colour and frame settings both H.264 encoders share.
void picture_settings(AVCodecContext* c, std::size_t width, std::size_t height, int threads) {
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  c->time_base = AVRational{1, static_cast<int>(kFrameRate)};
  c->framerate = AVRational{static_cast<int>(kFrameRate), 1};
  c->sample_aspect_ratio = AVRational{1, 1};
  c->field_order = AV_FIELD_PROGRESSIVE;
  c->bit_rate = kVideoBitRate;
  c->gop_size = static_cast<int>(kKeyFrameDistance);
  c->keyint_min = static_cast<int>(kKeyFrameDistance);
  c->max_b_frames = 0;
  c->profile = FF_PROFILE_H264_HIGH;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->thread_count = threads;
}

// Opens the H.264 encoder: VA-API on `node` when given, else libx264. Fills the stream.
Encoded open_picture(Writer& w, const FrameSource& frames, const std::optional<std::string>& node,
                     int threads) {
  const AVCodec* codec = node ? hardware_h264() : software_h264();
  if (!codec) return no_encoder();
  w.video = avcodec_alloc_context3(codec);
  if (!w.video) return av_failed("the picture's format", AVERROR(ENOMEM));
  picture_settings(w.video, frames.width, frames.height, threads);
  if (w.format->oformat->flags & AVFMT_GLOBALHEADER) w.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  w.video_stream = avformat_new_stream(w.format, nullptr);
  if (!w.video_stream) return av_failed("the picture's encoder", AVERROR(ENOMEM));

  AVDictionary* settings = nullptr;
  int r = 0;
  if (node) {
    r = av_hwdevice_ctx_create(&w.device, AV_HWDEVICE_TYPE_VAAPI, node->c_str(), nullptr, 0);
    if (r < 0) return av_failed("the picture's encoder", r);
    AVBufferRef* pool = av_hwframe_ctx_alloc(w.device);
    if (!pool) return av_failed("the picture's format", AVERROR(ENOMEM));
    auto* pool_settings = reinterpret_cast<AVHWFramesContext*>(pool->data);
    pool_settings->format = AV_PIX_FMT_VAAPI;
    pool_settings->sw_format = AV_PIX_FMT_NV12;
    pool_settings->width = w.video->width;
    pool_settings->height = w.video->height;
    pool_settings->initial_pool_size = 20;
    r = av_hwframe_ctx_init(pool);
    if (r < 0) {
      av_buffer_unref(&pool);
      return av_failed("the picture's format", r);
    }
    w.video->pix_fmt = AV_PIX_FMT_VAAPI;
    w.video->hw_frames_ctx = pool;  // the context owns it from here
    w.uploaded = av_frame_alloc();
    if (!w.uploaded) return av_failed("memory for the encoder", AVERROR(ENOMEM));
  } else {
    w.video->pix_fmt = AV_PIX_FMT_NV12;
    if ((r = av_dict_set(&settings, "preset", kX264Preset, 0)) < 0 ||
        (r = av_dict_set(&settings, "profile", "high", 0)) < 0 ||
        (r = av_dict_set(&settings, "x264-params", kX264Params, 0)) < 0) {
      av_dict_free(&settings);
      return av_failed("the encoder's settings", r);
    }
  }
  r = avcodec_open2(w.video, codec, &settings);
  av_dict_free(&settings);
  if (r < 0) return av_failed("the picture's encoder takes no such pictures", r);
  r = avcodec_parameters_from_context(w.video_stream->codecpar, w.video);
  if (r < 0) return av_failed("the picture's encoder", r);
  w.video_stream->time_base = w.video->time_base;
  w.video_stream->avg_frame_rate = w.video->framerate;

  for (std::size_t i = 0; i < kFramesAhead; ++i) {
    AVFrame* picture = av_frame_alloc();
    if (!picture) return av_failed("memory for the encoder", AVERROR(ENOMEM));
    w.pictures.push_back(picture);
    picture->format = AV_PIX_FMT_NV12;
    picture->width = w.video->width;
    picture->height = w.video->height;
    picture->color_primaries = AVCOL_PRI_BT709;
    picture->color_trc = AVCOL_TRC_BT709;
    picture->colorspace = AVCOL_SPC_BT709;
    picture->color_range = AVCOL_RANGE_MPEG;
    r = av_frame_get_buffer(picture, 0);
    if (r < 0) return av_failed("memory for the encoder", r);
  }
  return Encoded{};
}

Encoded open_sound(Writer& w) {
  const AVCodec* codec = aac();
  if (!codec) return no_encoder();
  w.audio = avcodec_alloc_context3(codec);
  if (!w.audio) return av_failed("the sound's format", AVERROR(ENOMEM));
  w.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;  // the native encoder's only format
  w.audio->sample_rate = static_cast<int>(kSoundRate);
  w.audio->bit_rate = kSoundBitRate;
  w.audio->profile = FF_PROFILE_AAC_LOW;
  w.audio->time_base = AVRational{1, static_cast<int>(kSoundRate)};
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  int r = av_channel_layout_copy(&w.audio->ch_layout, &stereo);
  if (r < 0) return av_failed("the sound's format", r);
  // The MP4 writer wants the stream's header apart; the sound alone is encoded the same way, so
  // that it gives the same packets.
  w.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  if (w.format) {
    w.audio_stream = avformat_new_stream(w.format, nullptr);
    if (!w.audio_stream) return av_failed("the sound's encoder", AVERROR(ENOMEM));
  }
  r = avcodec_open2(w.audio, codec, nullptr);
  if (r < 0) return av_failed("the sound's encoder takes no such sound", r);
  AVCodecParameters* coded = avcodec_parameters_alloc();
  if (!coded) return av_failed("memory for the encoder", AVERROR(ENOMEM));
  r = avcodec_parameters_from_context(coded, w.audio);
  if (r >= 0 && w.audio_stream) r = avcodec_parameters_copy(w.audio_stream->codecpar, coded);
  if (r < 0) {
    avcodec_parameters_free(&coded);
    return av_failed("the sound's encoder", r);
  }
  if (w.audio_stream) w.audio_stream->time_base = w.audio->time_base;
  // The encoder's first packet comes `initial_padding` samples before its first input. Without an
  // edit list to hide them the writer would shift every stream to make that time 0, moving the
  // first picture off 0; starting the input there keeps the pictures at 0, and a player that
  // does not trim plays the priming samples first. So pictures and sound both start late by
  // whole frames that hold the priming (one frame, for 1024 samples): a little silence, then the
  // sound, meets each picture at its time.
  w.sound_pts = w.audio->initial_padding;
  const int64_t priming = std::max(0, w.audio->initial_padding);
  const auto per_frame = static_cast<int64_t>(kSoundFramesPerPicture);
  w.lead_frames = static_cast<uint64_t>((priming + per_frame - 1) / per_frame);
  w.lead_silence = static_cast<int>(static_cast<int64_t>(w.lead_frames) * per_frame - priming);

  const AVCodec* decoder = aac_decoder();
  w.check = decoder ? avcodec_alloc_context3(decoder) : nullptr;
  w.checked = av_frame_alloc();
  r = w.check && w.checked ? avcodec_parameters_to_context(w.check, coded) : AVERROR(ENOMEM);
  avcodec_parameters_free(&coded);
  if (!decoder) return no_encoder();
  if (r >= 0) r = avcodec_open2(w.check, decoder, nullptr);
  if (r < 0) return av_failed("the sound's encoder", r);

  w.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4 * kAacFrame);
  w.sound = av_frame_alloc();
  if (!w.fifo || !w.sound) return av_failed("memory for the encoder", AVERROR(ENOMEM));
  w.sound->format = AV_SAMPLE_FMT_FLTP;
  w.sound->sample_rate = w.audio->sample_rate;
  w.sound->nb_samples = kAacFrame;
  r = av_channel_layout_copy(&w.sound->ch_layout, &stereo);
  if (r >= 0) r = av_frame_get_buffer(w.sound, 0);
  if (r < 0) return av_failed("memory for the encoder", r);
  return Encoded{};
}

Encoded open_writer(Writer& w, const FrameSource& frames, const std::string& path,
                    const std::optional<std::string>& node, int threads) {
  int r = avformat_alloc_output_context2(&w.format, nullptr, "mp4", path.c_str());
  if (r < 0) return av_failed("the writer's settings", r);
  if (!w.format) return failed("the writer's settings");
  r = avio_open(&w.format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return av_failed("the video file could not be made", r);

  if (Encoded e = open_picture(w, frames, node, threads); e.outcome != Encoded::Outcome::Done)
    return e;
  if (Encoded e = open_sound(w); e.outcome != Encoded::Outcome::Done) return e;

  w.packet = av_packet_alloc();
  w.spilled = av_packet_alloc();
  w.coded = av_packet_alloc();
  if (!w.packet || !w.spilled || !w.coded) return av_failed("memory for the encoder", AVERROR(ENOMEM));

  // No edit list (the index move refuses one) and the index left last (the move is ours).
  AVDictionary* muxing = nullptr;
  r = av_dict_set(&muxing, "use_editlist", "0", 0);
  if (r < 0) return av_failed("the writer's settings", r);
  r = avformat_write_header(w.format, &muxing);
  av_dict_free(&muxing);
  if (r < 0) return av_failed("the encoders did not start", r);
  return Encoded{};
}

// The conversion's two row kernels: plain integer loops over whole rows that the compiler
// vectorises, with an AVX2 copy chosen at load time (gcc's -O2 cost model alone leaves them
// scalar); integers give the same bytes on any path. int32 never overflows here: the largest sum
// is 28784 x 1020 + 2^25 + 2^17.
// Under ThreadSanitizer the load-time choice would run before the sanitizer has started (the
// chooser is instrumented too) and stop the program, so the plain copy serves alone there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MELVARK_TSAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(MELVARK_TSAN_BUILD)
#define ROW_KERNEL
#elif !defined(__ELF__)
// The load-time choice is the ELF loader's (ifunc); a Windows program has the plain copy alone,
// still vectorised for the baseline processor.
#define ROW_KERNEL [[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]]
#elif defined(__clang__)
#define ROW_KERNEL [[gnu::target_clones("avx2", "default")]]
#else
#define ROW_KERNEL                                              \
  [[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic"), \
    gnu::target_clones("avx2", "default")]]
#endif
ROW_KERNEL void luma_row(const uint8_t* __restrict in, uint8_t* __restrict out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const int32_t r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
    out[x] = static_cast<uint8_t>((11966 * r + 40254 * g + 4064 * b + 1081344) >> 16);
  }
}

// One chroma row from two picture rows: Cb and Cr for each 2 x 2 block. The sums are linear, so
// each pixel column's share (both rows) is weighed first, in pieces that stay in the cache, and
// neighbouring shares are then added: the same integers as weighing the block's sums, in loops
// with plain strides.
ROW_KERNEL void chroma_row(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                           uint8_t* __restrict out, std::size_t blocks) {
  constexpr std::size_t kPiece = 256;  // pixels, even
  int32_t cb[kPiece], cr[kPiece];
  for (std::size_t start = 0; start < 2 * blocks; start += kPiece) {
    const std::size_t n = std::min(kPiece, 2 * blocks - start);
    const uint8_t* t = top + 3 * start;
    const uint8_t* b = bottom + 3 * start;
    for (std::size_t p = 0; p < n; ++p) {
      const int32_t r = t[3 * p] + b[3 * p];
      const int32_t g = t[3 * p + 1] + b[3 * p + 1];
      const int32_t bl = t[3 * p + 2] + b[3 * p + 2];
      cb[p] = -6596 * r - 22189 * g + 28784 * bl;
      cr[p] = 28784 * r - 26145 * g - 2639 * bl;
    }
    uint8_t* o = out + start;  // two bytes a block, one block every two pixels
    for (std::size_t x = 0; x < n / 2; ++x) {
      o[2 * x] = static_cast<uint8_t>((cb[2 * x] + cb[2 * x + 1] + (1 << 25) + (1 << 17)) >> 18);
      o[2 * x + 1] =
          static_cast<uint8_t>((cr[2 * x] + cr[2 * x + 1] + (1 << 25) + (1 << 17)) >> 18);
    }
  }
}

// The conversion into planes whose rows may be padded (the encoder's own pictures).
void nv12_planes(const Picture& frame, uint8_t* luma, std::size_t luma_stride, uint8_t* chroma,
                 std::size_t chroma_stride) {
  const std::size_t w = frame.width, h = frame.height;
  const uint8_t* rgb = frame.pixels.data();
  for (std::size_t y = 0; y < h; ++y) luma_row(rgb + y * w * 3, luma + y * luma_stride, w);
  for (std::size_t y = 0; y < h / 2; ++y) {
    const uint8_t* top = rgb + 2 * y * w * 3;
    chroma_row(top, top + w * 3, chroma + y * chroma_stride, w / 2);
  }
}

}  // namespace

double video_length(double song_end_s, bool end_card) {
  return song_end_s + (end_card ? kTailWithCardS : kTailWithoutCardS);
}

uint64_t frame_count(double song_end_s, bool end_card) {
  const double frames = std::round(video_length(song_end_s, end_card) * kFrameRate);
  return frames > 0 ? saturate_cast<uint64_t>(frames) : 0;
}

bool render_node_present() { return render_node().has_value(); }

bool encoders_present() {
  const bool h264 = software_h264() || (hardware_h264() && render_node_present());
  return h264 && aac() && aac_decoder();
}

void sweep_part_files(const std::filesystem::path& folder, std::filesystem::file_time_type now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::text_of(it->path().filename());
    if (!valid_utf8(name)) continue;
    const bool part = name.ends_with(".mp4.part");
    const bool part2 = name.ends_with(".mp4.part2");
    if ((!part && !part2) || !it->is_regular_file(ec)) continue;
    const auto written = it->last_write_time(ec);
    if (ec || now - written < kStalePartAge) continue;
    // The encoder's part file is held by its maker for the whole run, the copy's too.
    std::string held = platform::text_of(it->path());
    if (part2) held.pop_back();
    if (platform::held_elsewhere(held)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

void rgb_to_nv12(const Picture& frame, std::span<uint8_t> nv12) {
  nv12_planes(frame, nv12.data(), frame.width, nv12.data() + frame.width * frame.height,
              frame.width);
}

void blend(const Picture& scene, const Picture& card, double weight, Picture& out) {
  const std::size_t n = std::min({scene.pixels.size(), card.pixels.size(), out.pixels.size()});
  const auto blended = [weight](uint8_t from, uint8_t to) {
    const double f = from;
    const double v = std::round((to - f) * weight + f);
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  };
  // A whole frame has millions of bytes but only 65536 pairs of them: each pair's result is
  // worked out once, by the same formula, and then looked up.
  constexpr std::size_t kTableFrom = 1 << 18;
  if (n < kTableFrom) {
    for (std::size_t i = 0; i < n; ++i) out.pixels[i] = blended(scene.pixels[i], card.pixels[i]);
    return;
  }
  std::vector<uint8_t> table(256 * 256);
  for (int from = 0; from < 256; ++from) {
    for (int to = 0; to < 256; ++to) {
      table[static_cast<std::size_t>(from * 256 + to)] =
          blended(static_cast<uint8_t>(from), static_cast<uint8_t>(to));
    }
  }
  const uint8_t* f = scene.pixels.data();
  const uint8_t* c = card.pixels.data();
  uint8_t* o = out.pixels.data();
  for (std::size_t i = 0; i < n; ++i) o[i] = table[(std::size_t{f[i]} << 8) | c[i]];
}

namespace {

// Paints each frame, fades the card in and converts it to NV12 on a thread of its own, up to
// kFramesAhead frames ahead of the encoder, into the writer's ring of pictures: the thread that
// feeds the encoder (which copies a picture in as it takes it) does nothing else. Frames come out
// in order; the ring is reused, so nothing is allocated per frame.
class FrameMaker {
 public:
  FrameMaker(const FrameSource& frames, uint64_t count, uint64_t lead_frames,
             std::span<AVFrame* const> ring)
      : frames_(frames), count_(count), lead_frames_(lead_frames), ring_(ring) {
    thread_ = std::thread([this] { run(); });
  }
  ~FrameMaker() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  FrameMaker(const FrameMaker&) = delete;
  FrameMaker& operator=(const FrameMaker&) = delete;

  // Frame k, once it is made; none when making it failed (the FFmpeg code in `error`).
  AVFrame* get(uint64_t k) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return made_ > k || error_ != 0; });
    return made_ > k ? ring_[k % ring_.size()] : nullptr;
  }
  // Frame k has been handed to the encoder: its picture may take a later frame.
  void done(uint64_t k) {
    {
      const std::lock_guard lock(mutex_);
      done_ = k + 1;
    }
    changed_.notify_all();
  }
  int error() {
    const std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() {
    int error = 0;
    try {
      error = make_all();
    } catch (const std::bad_alloc&) {
      error = AVERROR(ENOMEM);
    }
    if (error != 0) {
      {
        const std::lock_guard lock(mutex_);
        error_ = error;
      }
      changed_.notify_all();
    }
  }

  int make_all() {
    const bool card = frames_.end_card != nullptr;
    const double card_start_s = frames_.song_end_s + kCardFadeS;
    Picture frame = Picture::make(frames_.width, frames_.height, Rgb{0, 0, 0});
    Picture frozen;  // the scene at the card's start, painted once
    // The scene's time now in `frame`; not a number when it holds none.
    double painted_s = std::numeric_limits<double>::quiet_NaN();
    bool frame_is_card = false;                         // `frame` holds the whole card
    std::vector<bool> holds_card(ring_.size(), false);  // and each picture of the ring
    for (uint64_t k = 0; k < count_; ++k) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || k < done_ + ring_.size(); });
        if (stop_) return 0;
      }
      // The lead frames show the first scene; the song's time runs from the frame after them.
      const double t =
          k < lead_frames_ ? 0.0 : static_cast<double>(k - lead_frames_) / kFrameRate;
      const double weight = card && t >= card_start_s
                                ? std::min((t - card_start_s) / kCardFadeS, 1.0)
                                : std::numeric_limits<double>::quiet_NaN();
      // Once the card is whole, every frame is the card: painted once, converted once per picture
      // of the ring.
      const bool whole_card = weight == 1.0;
      if (!card || t < card_start_s) {
        if (painted_s != t) frames_.scene(t, frame);
        painted_s = t;
        frame_is_card = false;
      } else if (!(whole_card && frame_is_card)) {
        painted_s = std::numeric_limits<double>::quiet_NaN();  // `frame` now holds a blend
        if (frozen.pixels.empty()) {
          frozen = Picture::make(frames_.width, frames_.height, Rgb{0, 0, 0});
          frames_.scene(card_start_s, frozen);
        }
        blend(frozen, *frames_.end_card, weight, frame);
        frame_is_card = whole_card;
      }
      const std::size_t slot = k % ring_.size();
      AVFrame* picture = ring_[slot];
      const int r = av_frame_make_writable(picture);  // keeps the picture's bytes
      if (r < 0) return r;
      if (!(whole_card && holds_card[slot])) {
        nv12_planes(frame, picture->data[0], static_cast<std::size_t>(picture->linesize[0]),
                    picture->data[1], static_cast<std::size_t>(picture->linesize[1]));
      }
      holds_card[slot] = whole_card;
      picture->pts = static_cast<int64_t>(k);
      {
        const std::lock_guard lock(mutex_);
        made_ = k + 1;
      }
      changed_.notify_all();
    }
    return 0;
  }

  const FrameSource& frames_;
  const uint64_t count_;
  const uint64_t lead_frames_;
  const std::span<AVFrame* const> ring_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t made_ = 0;  // frames ready in the ring
  uint64_t done_ = 0;  // frames the encoder has taken
  int error_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: started when everything it reads is set
};

}  // namespace

SoundHandOff::SoundHandOff(CodedSound sound) : state_(State::Ready), sound_(std::move(sound)) {
  making.permille.store(250, std::memory_order_relaxed);
}

void SoundHandOff::give(std::optional<CodedSound> sound) {
  {
    const std::lock_guard lock(mutex_);
    if (sound) sound_ = std::move(*sound);
    state_.store(sound ? State::Ready : State::Failed, std::memory_order_release);
  }
  given_.notify_all();
}

SoundHandOff::State SoundHandOff::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  given_.wait_for(lock, limit, [this] { return state() != State::Coming; });
  return state();
}

namespace {

// The sound through the AAC encoder from its start, as a video of `video_frames` pictures carries
// it; the sound is left after the last value coded (rewound on a failure).
Encoded code_sound(DitheredStereo& sound, uint64_t video_frames, VideoProgress& progress,
                   CodedSound* coded) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  sound.rewind();
  Writer w;
  if (Encoded e = open_sound(w); e.outcome != Encoded::Outcome::Done) return e;
  w.packet = av_packet_alloc();
  if (!w.packet) return av_failed("memory for the encoder", AVERROR(ENOMEM));
  if (coded) *coded = CodedSound{};
  w.keep = coded;
  // The same AAC frames as in the video: the lead's silence, then the sound in the slices of the
  // pictures after the lead, as far as there are pictures.
  std::vector<int16_t> slice(2 * kSoundFramesPerPicture);
  int r = w.add_sound(nullptr, static_cast<std::size_t>(w.lead_silence));
  for (uint64_t k = w.lead_frames; k < video_frames && r >= 0; ++k) {
    if (k % kFrameRate == 0 && progress.cancel.load(std::memory_order_relaxed)) {
      sound.rewind();
      return failed(std::string(kVideoCancelled));
    }
    const std::size_t values = sound.take(slice);
    if (values == 0) break;
    r = w.add_sound(slice.data(), values / 2);
  }
  if (r >= 0) r = w.finish_sound();
  if (r < 0) {
    sound.rewind();
    return av_failed("the encoder failed", r);
  }
  Encoded done;
  done.decoded_true_peak_db = w.decoded_true_peak_db();
  if (coded) coded->decoded_true_peak_db = done.decoded_true_peak_db;
  return done;
}

}  // namespace

Encoded encode(const FrameSource& frames, SoundHandOff& sound, const std::string& part_path,
               const std::string& spill_path, const EncodeOptions& options,
               VideoProgress& progress) {
  // Failures come back as values; FFmpeg's own chatter on standard error helps nobody.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  const bool card = frames.end_card != nullptr;
  const uint64_t n = frame_count(frames.song_end_s, card);
  if (!encoders_present()) return no_encoder();

  // The hardware encoder is tried only where a render node exists; elsewhere a hardware attempt
  // is made by libx264 (and can still be stopped by the test frame).
  const std::optional<std::string> node =
      options.hardware_allowed && hardware_h264() ? render_node() : std::nullopt;
  Writer w;
  if (Encoded e = open_writer(w, frames, part_path, node, options.threads);
      e.outcome != Encoded::Outcome::Done) {
    return e;
  }
  w.hand_off = &sound;
  w.spill_path = spill_path;

  FrameMaker made(frames, n, w.lead_frames, w.pictures);
  const auto loop_start = std::chrono::steady_clock::now();
  // The sound's share of the progress, 250 once it has come.
  const auto sound_permille = [&sound] {
    return sound.state() == SoundHandOff::State::Ready
               ? 250.0
               : std::min(250.0, static_cast<double>(
                                     sound.making.permille.load(std::memory_order_relaxed)));
  };

  for (uint64_t k = 0; k < n; ++k) {
    if (progress.cancel.load(std::memory_order_relaxed))
      return failed(std::string(kVideoCancelled));
    if (options.hardware_allowed && options.test_frame && *options.test_frame == k) {
      return failed(std::string(kTestStopText));
    }
    if (sound.state() == SoundHandOff::State::Failed) return failed(std::string(kNoSoundText));

    AVFrame* picture = made.get(k);
    if (!picture) return av_failed("memory for the encoder", made.error());
    int r = 0;
    if (w.uploaded) {
      av_frame_unref(w.uploaded);
      r = av_hwframe_get_buffer(w.video->hw_frames_ctx, w.uploaded, 0);
      if (r < 0) return av_failed("memory for the encoder", r);
      r = av_hwframe_transfer_data(w.uploaded, picture, 0);
      if (r < 0) return av_failed("memory for the encoder", r);
      w.uploaded->pts = picture->pts;
      r = w.send_picture(w.uploaded);
    } else {
      r = w.send_picture(picture);
    }
    made.done(k);
    if (r < 0) return av_failed("the encoder failed", r);

    const double permille =
        static_cast<double>(k + 1) / static_cast<double>(n) * 750.0 + sound_permille();
    progress.permille.store(saturate_cast<uint32_t>(std::max(permille, 0.0)),
                            std::memory_order_relaxed);
    if (k > 0 && k % kFrameRate == 0) {
      const double elapsed_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count();
      const double left_s =
          std::ceil(static_cast<double>(n - k - 1) * (elapsed_s / static_cast<double>(k + 1)));
      progress.seconds_left.store(saturate_cast<uint32_t>(std::max(left_s, 0.0)),
                                  std::memory_order_relaxed);
    }
  }

  int r = w.send_picture(nullptr);
  if (r < 0) return av_failed("the video could not be finished", r);
  // Every picture is coded; the sound may still be on its way.
  while (true) {
    const SoundHandOff::State state = sound.wait_for(std::chrono::milliseconds(50));
    if (state == SoundHandOff::State::Ready) break;
    if (state == SoundHandOff::State::Failed) return failed(std::string(kNoSoundText));
    if (progress.cancel.load(std::memory_order_relaxed))
      return failed(std::string(kVideoCancelled));
    progress.permille.store(saturate_cast<uint32_t>(750.0 + sound_permille()),
                            std::memory_order_relaxed);
  }
  r = w.catch_up();
  if (r >= 0) r = w.mux_sound(std::numeric_limits<int64_t>::max());
  if (r < 0) return av_failed("the video could not be finished", r);
  r = av_write_trailer(w.format);
  if (r < 0) return av_failed("the video could not be finished", r);
  r = avio_closep(&w.format->pb);
  if (r < 0) return av_failed("the video could not be finished", r);
  progress.permille.store(1000, std::memory_order_relaxed);
  Encoded done;
  done.decoded_true_peak_db = sound.sound().decoded_true_peak_db;
  return done;
}

namespace {

// For a caller that has the sound but no hand-off: the whole sound is coded first, then `road`
// codes the pictures with it ready.
template <class Road>
Encoded with_coded_sound(const FrameSource& frames, DitheredStereo& sound, VideoProgress& progress,
                         Road road) {
  if (!encoders_present()) return no_encoder();
  CodedSound coded;
  const Encoded heard = code_sound(
      sound, frame_count(frames.song_end_s, frames.end_card != nullptr), progress, &coded);
  if (heard.outcome != Encoded::Outcome::Done) return heard;
  SoundHandOff ready(std::move(coded));
  return road(ready);
}

}  // namespace

Encoded encode(const FrameSource& frames, DitheredStereo& sound, const std::string& part_path,
               const EncodeOptions& options, VideoProgress& progress) {
  return with_coded_sound(frames, sound, progress, [&](SoundHandOff& ready) {
    return encode(frames, ready, part_path, part_path + ".spill", options, progress);
  });
}

Encoded sound_as_decoded(DitheredStereo& sound, uint64_t video_frames, VideoProgress& progress,
                         CodedSound* coded) {
  Encoded heard = code_sound(sound, video_frames, progress, coded);
  sound.rewind();
  return heard;
}

Encoded encode_retrying(const FrameSource& frames, SoundHandOff& sound,
                        const std::string& part_path, const std::string& spill_path,
                        const EncodeOptions& options, VideoProgress& progress) {
  Encoded first = encode(frames, sound, part_path, spill_path, options, progress);
  if (first.outcome != Encoded::Outcome::Failed || first.message == kVideoCancelled ||
      first.message == kNoSoundText || !options.hardware_allowed) {
    return first;
  }
  // The writer empties the part file when it opens it again.
  EncodeOptions software = options;
  software.hardware_allowed = false;
  software.test_frame.reset();
  Encoded second = encode(frames, sound, part_path, spill_path, software, progress);
  second.software = second.outcome == Encoded::Outcome::Done;
  return second;
}

Encoded encode_retrying(const FrameSource& frames, DitheredStereo& sound,
                        const std::string& part_path, const EncodeOptions& options,
                        VideoProgress& progress) {
  return with_coded_sound(frames, sound, progress, [&](SoundHandOff& ready) {
    return encode_retrying(frames, ready, part_path, part_path + ".spill", options, progress);
  });
}

}  // namespace melvark::make
