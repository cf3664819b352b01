/*
 * Supplies WASAPI under the same native_audio() symbol, so a program links just one definition.
 */
#include "melvark/platform/audio_device.h"
#include "melvark/platform/wasapi_audio.h"

namespace melvark::platform {

std::unique_ptr<AudioSystem> native_audio() { return wasapi_audio(); }

}  // namespace melvark::platform
