// How the console program reaches the `video` command's run in its own module: the module's file
// name and its one entry point.
#pragma once

#include <iosfwd>

#include "melvark-core/result.h"

namespace melvark {

struct VideoArgs;

inline constexpr const char* kVideoModuleFile = "corvane-cli-video.so";
inline constexpr const char* kVideoModuleEntry = "corvane_cli_run_video";

// The entry's type: runs the command and puts its outcome in `result`.
using VideoModuleEntry = void (*)(const VideoArgs* args, std::ostream* out, std::ostream* err,
                                  Status* result);

}  // namespace melvark
