// The Windows sound system behind audio_device.h: Core Audio (WASAPI) on the default render
// endpoint, shared mode in the endpoint's mix format and exclusive mode, both event-driven, and
// the endpoint's volume and mute.
#pragma once

#include <memory>

#include "melvark/platform/audio_device.h"

namespace melvark::platform {

std::unique_ptr<AudioSystem> wasapi_audio();

}  // namespace melvark::platform
