// libFuzzer target for the readers of finished audio files, built twice (flac_fuzz, wav_fuzz)
// to keep a corpus of each kind; the reader picks the format by the first bytes. Any input must
// decode or fail with a message, block by block, without holding what it decoded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "melvark-core/formats/audio.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "audio_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark;
  bool started = false;
  const audio::BlockSink sink{[&](uint32_t) { started = true; },
                              [&](std::span<const float> left, std::span<const float> right) {
                                if (!started) fault("a block before the start");
                                if (left.size() != right.size()) fault("channels of two lengths");
                              }};
  const Status read = audio::stream(std::span<const std::uint8_t>(data, size), sink);
  if (!read && read.error().empty()) fault("failure without a message");
  if (read && !started) fault("success without a start");
  return 0;
}
