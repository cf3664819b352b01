// One second of a tone encoded to memory and decoded back, sample for sample.
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <cstring>
#include <vector>

// Passed to the callbacks as their data pointer: the encoder appends to bytes, the decoder takes
// from it at offset read, and the decoded samples collect in decoded.
struct Memory {
  std::vector<unsigned char> bytes;
  size_t read = 0;
  std::vector<FLAC__int32> decoded;
};

int main() {
  constexpr unsigned rate = 48000;
  std::vector<FLAC__int32> samples(rate);
  // The peak of 20000 stays inside the 16-bit range declared to the encoder below.
  for (unsigned i = 0; i < rate; ++i) samples[i] = FLAC__int32(20000 * std::sin(2 * std::numbers::pi * 440 * i / rate));
  Memory m;
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(enc, 1);
  FLAC__stream_encoder_set_bits_per_sample(enc, 16);
  FLAC__stream_encoder_set_sample_rate(enc, rate);
  FLAC__stream_encoder_set_compression_level(enc, 5);
  // The encoder hands its output over in pieces, so each is appended. There is no seek callback,
  // so it cannot go back to rewrite the stream header.
  auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t,
                  void* data) {
    auto* mem = static_cast<Memory*>(data);
    mem->bytes.insert(mem->bytes.end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  };
  if (FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, &m) != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return 1;
  const FLAC__int32* channels[] = {samples.data()};
  // The count is per channel. Finishing flushes the last, partly filled block, so m.bytes is
  // complete only after it.
  if (!FLAC__stream_encoder_process(enc, channels, rate) || !FLAC__stream_encoder_finish(enc)) return 1;
  FLAC__stream_encoder_delete(enc);

  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
    auto* mem = static_cast<Memory*>(data);
    // On entry *bytes is the room in buffer, on return the amount delivered; the last piece is cut
    // to what is left.
    size_t n = std::min(*bytes, mem->bytes.size() - mem->read);
    std::memcpy(buffer, mem->bytes.data() + mem->read, n);
    mem->read += n;
    *bytes = n;
    // Nothing left to copy means the end of the stream.
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  };
  auto got = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* data) {
    auto* mem = static_cast<Memory*>(data);
    // The stream is mono, so buffer[0] is the whole frame; blocksize counts samples per channel.
    mem->decoded.insert(mem->decoded.end(), buffer[0], buffer[0] + frame->header.blocksize);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  // libFLAC refuses to start without an error callback. This one records nothing; lost or altered
  // samples show in the comparison below.
  auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
  if (FLAC__stream_decoder_init_stream(dec, read, nullptr, nullptr, nullptr, nullptr, got, nullptr, error, &m) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return 1;
  if (!FLAC__stream_decoder_process_until_end_of_stream(dec)) return 1;
  FLAC__stream_decoder_delete(dec);
  if (m.decoded != samples) return 1;
  std::printf("FLAC %s: %u samples to %zu bytes and back\n", FLAC__VERSION_STRING, rate, m.bytes.size());
}
