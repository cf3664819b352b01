// The picture reader the OSC link answers "/mk/picture_color" with: the picture's vivid colour,
// read as a video's note colour is (`palette::picture_colour`). The programs hand it down to the
// link, since the live layer does not depend on the picture code.
#pragma once

#include <memory>

#include "melvark/picture_reader.h"

namespace melvark::make {

std::shared_ptr<PictureReader> picture_reader();

}  // namespace melvark::make
