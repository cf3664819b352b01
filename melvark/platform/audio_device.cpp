/*
 * Sizes PCM samples and picks the one sound system, scripted or native, that the whole process
 * shares.
 */
#include "melvark/platform/audio_device.h"

#include "melvark-core/platform/env.h"
#include "melvark/platform/fake_audio.h"

namespace melvark::platform {

std::size_t pcm_bytes(PcmFormat format) {
  switch (format) {
    case PcmFormat::F32:
    case PcmFormat::S32:
    case PcmFormat::S24In32: return 4;
    case PcmFormat::S24Packed: return 3;
    case PcmFormat::S16: return 2;
  }
  return 4;
}

AudioSystem& audio_system() {
  // Initialised once, even when threads race to the first call, so changing the variable
  // afterwards has no effect.
  static const std::unique_ptr<AudioSystem> system = []() -> std::unique_ptr<AudioSystem> {
    const std::optional<std::string> script = platform::env("MELVARK_FAKE_AUDIO");
    if (script && !script->empty()) return fake_audio_from_env(*script);
    return native_audio();
  }();
  return *system;
}

}  // namespace melvark::platform
