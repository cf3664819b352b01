// The console program's way to the video module (video_loader.cpp): `run_video` is declared with
// the command; the picture reader is handed down to `play`.
#pragma once

#include <memory>

#include "melvark/live/osc_replies.h"

namespace melvark {

// Reads a picture's colour through the video module, loading it on the first request.
std::shared_ptr<PictureReader> module_picture_reader();

}  // namespace melvark
