/*
 * Both functions copy the `argc` entries of `argv` into strings, byte for byte and without any
 * conversion.
 */
#include "melvark/platform/console.h"

namespace melvark::platform {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> window_arguments(int argc, const char* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace melvark::platform
