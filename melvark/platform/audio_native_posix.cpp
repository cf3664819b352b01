/*
 * Supplies ALSA as the native sound that audio_system() falls back on.
 */
#include "melvark/platform/audio_device.h"

namespace melvark::platform {

std::unique_ptr<AudioSystem> native_audio() { return alsa_audio(); }

}  // namespace melvark::platform
