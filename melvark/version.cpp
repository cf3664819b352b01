#include "melvark/version.h"

#include <string_view>

namespace melvark {

// MELVARK_RELEASE and MELVARK_BUILD_ID are given to this file alone, so a new commit rebuilds only
// it.
const char* const kRelease = MELVARK_RELEASE;
#ifdef MELVARK_BUILD_ID
const char* const kVersion = MELVARK_RELEASE " (build " MELVARK_BUILD_ID ")";
#else
const char* const kVersion = MELVARK_RELEASE;
#endif

// MELVARK_OLDER_LIBRARIES: the libraries joined by " | " (a ";" would split the definition).
std::vector<std::string> older_libraries() {
  std::vector<std::string> libraries;
#ifdef MELVARK_OLDER_LIBRARIES
  std::string_view rest = MELVARK_OLDER_LIBRARIES;
  while (!rest.empty()) {
    const std::size_t end = rest.find(" | ");
    libraries.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 3);
  }
#endif
  return libraries;
}

std::vector<std::string> older_library_warnings() {
  std::vector<std::string> lines;
  for (const std::string& library : older_libraries()) {
    lines.push_back("warning: this build links " + library + ", older than the Linux build's");
  }
  return lines;
}

}  // namespace melvark
