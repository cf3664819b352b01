// The video maker as the window hands it down to its application state: the picture check,
// file titles, song lengths, the MIDI check and the maker itself, all behind `VideoSeams`.
#pragma once

#include "melvark/video/painter.h"
#include "melvark/video_order.h"

namespace melvark::make {

// The painter's look of a window video: the title, second line and flags, the picture at its
// crop position for the video's shape, and the note colour unless it is the theme's own.
Look look_for(const VideoOrder& order);

// The seams of the real maker: make::make on the worker thread with the order's sound.
VideoSeams window_seams();

}  // namespace melvark::make
