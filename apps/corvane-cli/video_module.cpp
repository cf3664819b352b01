// The `video` command's run, built as a module of its own: the video maker and its encoders'
// libraries are loaded only by a run that makes a video (video_loader.cpp), and with them the
// picture reader that answers a picture's colour.
#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "melvark/cli/video_cmd.h"
#include "melvark/cli/video_module.h"
#include "melvark/video/picture_reader.h"

extern "C" __attribute__((visibility("default"))) void corvane_cli_run_video(
    const melvark::VideoArgs* args, std::ostream* out, std::ostream* err,
    melvark::Status* result) {
  *result = melvark::run_video(*args, *out, *err);
}

extern "C" __attribute__((visibility("default"))) void corvane_cli_picture_colour(
    const std::string* path, melvark::Result<std::array<uint8_t, 3>>* result) {
  static const std::shared_ptr<melvark::PictureReader> reader = melvark::make::picture_reader();
  *result = reader->vivid_colour(*path);
}
