// The `video` command of the console program: its run lives in a module loaded here, on the first
// video, so that every other command starts without the encoders' libraries.
#include <optional>
#include <ostream>

#include "melvark/cli/video_cmd.h"
#include "melvark/cli/video_module.h"
#include "melvark/platform/module.h"

namespace melvark {

Status run_video(const VideoArgs& args, std::ostream& out, std::ostream& err) {
  // Kept loaded for the life of the process: the maker's libraries may keep threads or caches.
  static std::optional<platform::Module> module;
  if (!module) {
    Result<platform::Module> loaded = platform::Module::beside_own_file(kVideoModuleFile);
    if (!loaded) return std::move(loaded).take_error();
    module = std::move(loaded).value();
  }
  auto entry = reinterpret_cast<VideoModuleEntry>(module->symbol(kVideoModuleEntry));
  if (!entry) return fail("{} has no {}: it belongs to another build", module->path(),
                          kVideoModuleEntry);
  Status result;
  entry(&args, &out, &err, &result);
  return result;
}

}  // namespace melvark
