// The process's environment. Every read of an environment variable goes through here, so the
// variables the program answers to can be found in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace melvark::platform {

// The variable's value when it is set, even when empty; none when it is not set. Reads the
// environment as the process has it now (not a copy taken at start-up), so tests may change it.
// Not for the sound thread: it copies the value.
std::optional<std::string> env(std::string_view name);

}  // namespace melvark::platform
