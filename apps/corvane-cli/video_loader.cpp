// The `video` command and the picture reader of the console program: both live in a module loaded
// here on first use, so that every other command starts without the encoders' libraries.
#include "apps/corvane-cli/video_loader.h"

#include <mutex>
#include <optional>
#include <ostream>

#include "melvark/cli/video_cmd.h"
#include "melvark/cli/video_module.h"
#include "melvark/platform/module.h"

namespace melvark {

namespace {

// The module's entry `name`, loading the module on the first call. Kept loaded for the life of
// the process: the maker's libraries may keep threads or caches. The picture reader asks from
// its pool's threads, hence the lock.
Result<void*> module_entry(const char* name) {
  static std::mutex mutex;
  static std::optional<platform::Module> module;
  std::lock_guard lock(mutex);
  if (!module) {
    Result<platform::Module> loaded = platform::Module::beside_own_file(kVideoModuleFile);
    if (!loaded) return std::move(loaded).take_error();
    module = std::move(loaded).value();
  }
  void* entry = module->symbol(name);
  if (!entry) return fail("{} has no {}: it belongs to another build", module->path(), name);
  return entry;
}

class ModulePictureReader final : public PictureReader {
 public:
  Result<std::array<uint8_t, 3>> vivid_colour(const std::string& path) override {
    Result<void*> entry = module_entry(kPictureModuleEntry);
    if (!entry) return std::move(entry).take_error();
    Result<std::array<uint8_t, 3>> colour = fail("the picture was not read");
    reinterpret_cast<PictureModuleEntry>(*entry)(&path, &colour);
    return colour;
  }
};

}  // namespace

Status run_video(const VideoArgs& args, std::ostream& out, std::ostream& err) {
  Result<void*> entry = module_entry(kVideoModuleEntry);
  if (!entry) return std::move(entry).take_error();
  Status result;
  reinterpret_cast<VideoModuleEntry>(*entry)(&args, &out, &err, &result);
  return result;
}

std::shared_ptr<PictureReader> module_picture_reader() {
  return std::make_shared<ModulePictureReader>();
}

}  // namespace melvark
