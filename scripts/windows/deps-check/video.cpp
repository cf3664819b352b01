// Ten frames of H.264 (libx264) and AAC in an MP4 file, as the video maker writes them; the
// sound's packets are decoded again, as the video maker does to measure their true peak.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

// The AAC decoder and what it gave back: samples and their peak.
static AVCodecContext* decoder = nullptr;
// One frame reused for each receive; its buffers are released after every read.
static AVFrame* decoded = nullptr;
static long decoded_samples = 0;
static float decoded_peak = 0.0f;

// Sends one packet, or null to start flushing, then takes every frame the decoder has ready.
// EAGAIN (it wants more input) and EOF (it is fully flushed) are the normal ways out of the loop
// and become 0.
static int decode(const AVPacket* pkt) {
  int err = avcodec_send_packet(decoder, pkt);
  if (err < 0) return err;
  while ((err = avcodec_receive_frame(decoder, decoded)) >= 0) {
    // The samples are read below as planar floats, so another format is refused, not misread.
    if (decoded->format != AV_SAMPLE_FMT_FLTP) return AVERROR(EINVAL);
    const auto* p = reinterpret_cast<const float*>(decoded->data[0]);
    // Only the first channel is measured; main writes the same tone to both.
    for (int k = 0; k < decoded->nb_samples; ++k) decoded_peak = std::max(decoded_peak, std::fabs(p[k]));
    decoded_samples += decoded->nb_samples;
    av_frame_unref(decoded);
  }
  return err == AVERROR(EAGAIN) || err == AVERROR_EOF ? 0 : err;
}

// Returns 1 so that main can return the call directly. With err 0 no reason is printed.
static int fail(const char* what, int err = 0) {
  char text[256] = "";
  if (err) av_strerror(err, text, sizeof text);
  std::fprintf(stderr, "%s failed %s\n", what, text);
  return 1;
}

// Sends one frame, or null to flush, and moves every packet the codec has ready into the file. One
// frame may yield no packet or several, so running dry with EAGAIN or EOF counts as success.
static int drain(AVCodecContext* codec, AVFrame* frame, AVFormatContext* out, AVStream* stream) {
  int err = avcodec_send_frame(codec, frame);
  if (err < 0) return err;
  AVPacket* pkt = av_packet_alloc();
  while ((err = avcodec_receive_packet(codec, pkt)) >= 0) {
    // Decoded before the write, because av_interleaved_write_frame takes over the packet's data
    // and leaves it blank.
    if (codec->codec_type == AVMEDIA_TYPE_AUDIO && (err = decode(pkt)) < 0) break;
    // The codec counts in its own time base, while the muxer expects the stream's, which writing
    // the header may have changed.
    av_packet_rescale_ts(pkt, codec->time_base, stream->time_base);
    pkt->stream_index = stream->index;
    if ((err = av_interleaved_write_frame(out, pkt)) < 0) break;
  }
  av_packet_free(&pkt);
  return err == AVERROR(EAGAIN) || err == AVERROR_EOF ? 0 : err;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int w = 320, h = 240, fps = 25, rate = 48000;
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", argv[1]) < 0) return fail("mp4 muxer");
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  const AVCodec* aac_decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!h264 || !aac) return fail("finding the encoders");
  if (!aac_decoder) return fail("finding the AAC decoder");

  AVCodecContext* v = avcodec_alloc_context3(h264);
  v->width = w, v->height = h, v->pix_fmt = AV_PIX_FMT_YUV420P;
  v->time_base = {1, fps}, v->framerate = {fps, 1};
  // MP4 keeps the codec's setup data in the file header instead of in the packets. The flag must
  // be set before avcodec_open2, which produces that data.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(v->priv_data, "preset", "veryfast", 0);
  if (int e = avcodec_open2(v, h264, nullptr); e < 0) return fail("opening libx264", e);
  AVStream* vs = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(vs->codecpar, v);
  vs->time_base = v->time_base;

  AVCodecContext* a = avcodec_alloc_context3(aac);
  a->sample_rate = rate, a->sample_fmt = AV_SAMPLE_FMT_FLTP, a->bit_rate = 192000;
  av_channel_layout_default(&a->ch_layout, 2);
  // Counting in units of one sample lets a frame's pts be its first sample's number.
  a->time_base = {1, rate};
  if (out->oformat->flags & AVFMT_GLOBALHEADER) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int e = avcodec_open2(a, aac, nullptr); e < 0) return fail("opening aac", e);
  AVStream* as = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(as->codecpar, a);
  as->time_base = a->time_base;
  decoder = avcodec_alloc_context3(aac_decoder);
  decoded = av_frame_alloc();
  // Copied after the encoder is opened, so that the parameters include the setup data that the
  // decoder needs to read bare AAC packets.
  avcodec_parameters_to_context(decoder, as->codecpar);
  if (int e = avcodec_open2(decoder, aac_decoder, nullptr); e < 0) return fail("opening the AAC decoder", e);

  if (int e = avio_open(&out->pb, argv[1], AVIO_FLAG_WRITE); e < 0) return fail("avio_open", e);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "use_editlist", "0", 0);
  if (int e = avformat_write_header(out, &opts); e < 0) return fail("writing the header", e);
  av_dict_free(&opts);

  AVFrame* f = av_frame_alloc();
  f->format = v->pix_fmt, f->width = w, f->height = h;
  av_frame_get_buffer(f, 0);
  AVFrame* s = av_frame_alloc();
  // The encoder takes blocks of its own frame_size, known only once it is open.
  s->format = a->sample_fmt, s->nb_samples = a->frame_size, s->sample_rate = rate;
  av_channel_layout_copy(&s->ch_layout, &a->ch_layout);
  av_frame_get_buffer(s, 0);
  long sample = 0;
  for (int i = 0; i < 10; ++i) {
    // The encoder may still hold a reference to the last picture; this gives the frame a buffer of
    // its own before it is redrawn.
    av_frame_make_writable(f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + i * 8);
    // In YUV420P the two chroma planes have half the width and half the height.
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) f->data[1][y * f->linesize[1] + x] = 128, f->data[2][y * f->linesize[2] + x] = 64;
    f->pts = i;
    if (int e = drain(v, f, out, vs); e < 0) return fail("encoding video", e);
    // Sound is encoded until it covers the end of this picture, 1920 samples each. With blocks of
    // 1024, picture 0 takes two blocks (2048), and the tenth, needing 19200, ends after 19 blocks
    // at 19456.
    while (sample * fps < long(i + 1) * rate) {
      av_frame_make_writable(s);
      for (int c = 0; c < 2; ++c) {
        auto* p = reinterpret_cast<float*>(s->data[c]);
        for (int k = 0; k < s->nb_samples; ++k) p[k] = 0.3f * std::sin(2 * std::numbers::pi * 440 * (sample + k) / rate);
      }
      s->pts = sample;
      sample += s->nb_samples;
      if (int e = drain(a, s, out, as); e < 0) return fail("encoding audio", e);
    }
  }
  // Null frames bring out what the encoders held back. The last AAC packets reach the decoder
  // through drain, so the decoder is flushed only after this.
  if (drain(v, nullptr, out, vs) < 0 || drain(a, nullptr, out, as) < 0) return fail("flushing");
  if (int e = decode(nullptr); e < 0) return fail("flushing the AAC decoder", e);
  // The whole tone comes back (give or take the encoder's priming), at about its level of 0.3.
  if (decoded_samples + 2048 < sample || decoded_peak < 0.25f || decoded_peak > 0.35f) {
    std::fprintf(stderr, "the AAC decoder gave %ld samples (of %ld) peaking at %.3f\n", decoded_samples, sample, decoded_peak);
    return 1;
  }
  // The trailer writes the MP4's index, so it must follow the last packet and come before the file
  // is closed.
  if (int e = av_write_trailer(out); e < 0) return fail("writing the trailer", e);
  avio_closep(&out->pb);
  av_frame_free(&f);
  av_frame_free(&s);
  avcodec_free_context(&v);
  avcodec_free_context(&a);
  avcodec_free_context(&decoder);
  av_frame_free(&decoded);
  avformat_free_context(out);
  std::printf("libavcodec %s, libx264 and aac: 10 frames and %ld samples in %s, decoded again (peak %.3f)\n",
              av_version_info(), sample, argv[1], decoded_peak);
}
