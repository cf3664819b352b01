// The `video` command's run, built as a module of its own: the video maker and its encoders'
// libraries are loaded only by a run that makes a video (video_loader.cpp).
#include <ostream>

#include "melvark/cli/video_cmd.h"
#include "melvark/cli/video_module.h"

extern "C" __attribute__((visibility("default"))) void corvane_cli_run_video(
    const melvark::VideoArgs* args, std::ostream* out, std::ostream* err,
    melvark::Status* result) {
  *result = melvark::run_video(*args, *out, *err);
}
