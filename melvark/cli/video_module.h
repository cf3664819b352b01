// How the console program reaches the `video` command's run in its own module: the module's file
// name and its one entry point.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "melvark-core/result.h"

namespace melvark {

struct VideoArgs;

inline constexpr const char* kVideoModuleFile = "corvane-cli-video.so";
inline constexpr const char* kVideoModuleEntry = "corvane_cli_run_video";
inline constexpr const char* kPictureModuleEntry = "corvane_cli_picture_colour";

// The video entry's type: runs the command and puts its outcome in `result`.
using VideoModuleEntry = void (*)(const VideoArgs* args, std::ostream* out, std::ostream* err,
                                  Status* result);

// The picture entry's type: the vivid colour of the picture at `path`, or why it cannot be read.
using PictureModuleEntry = void (*)(const std::string* path,
                                    Result<std::array<uint8_t, 3>>* result);

}  // namespace melvark
