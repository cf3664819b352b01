// The picture reader of a console program that has the video maker linked in (the Windows
// program): no module to load, the video layer's own reader.
#include "apps/corvane-cli/video_loader.h"

#include "melvark/video/picture_reader.h"

namespace melvark {

std::shared_ptr<PictureReader> module_picture_reader() { return make::picture_reader(); }

}  // namespace melvark
