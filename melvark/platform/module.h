// A shared module of ours loaded at run time from the folder of the file that holds this code,
// for a part whose libraries cost more to load than most runs of the program need.
//
// Lifecycle: beside_own_file, symbol (any number of times), destruction (unloads it).
#pragma once

#include <string>
#include <string_view>

#include "melvark-core/result.h"

namespace melvark::platform {

class Module {
 public:
  // Loads `file_name` from the folder of platform::own_file(). The error names the module's path
  // and gives the loader's reason.
  static Result<Module> beside_own_file(std::string_view file_name);

  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // The address of the exported symbol `name`, or null when the module has none.
  void* symbol(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  Module(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace melvark::platform
