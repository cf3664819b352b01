/*
 * Copies getenv's text at once, because a later environment change may overwrite or free it.
 */
#include "melvark-core/platform/env.h"

#include <cstdlib>

namespace melvark::platform {

std::optional<std::string> env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace melvark::platform
