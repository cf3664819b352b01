/*
 * Loads a shared library from the program's own folder and looks up its symbols. A Module owns its
 * loader handle: a move passes the handle on and leaves null behind, so one load is closed once.
 * Symbol addresses are good only while their Module lives.
 */
#include "melvark/platform/module.h"

#include <dlfcn.h>

#include <filesystem>
#include <utility>

#include "melvark-core/platform/self.h"

namespace melvark::platform {

Result<Module> Module::beside_own_file(std::string_view file_name) {
  const std::optional<std::filesystem::path> own = own_file();
  if (!own) return fail("cannot load {}: the program cannot tell which folder it runs from",
                        file_name);
  const std::string path = (own->parent_path() / file_name).string();
  // Its symbols stay its own, so it cannot be mistaken for the program's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail("cannot load {}: {}", path, why ? why : "unknown reason");
  }
  return Module(handle, path);
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Module::~Module() {
  if (handle_) ::dlclose(handle_);
}

// To glibc's dlsym a null handle means RTLD_DEFAULT, a search of the whole program, so a
// moved-from module answers null itself.
void* Module::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace melvark::platform
