// The version every program of the instrument reports (the console tool's --version, the window's
// details report, the About box).
#pragma once

#include <string>
#include <vector>

namespace melvark {

// "1.0.0": the release, the project's version in the top CMakeLists.txt (the installer records
// the same one).
extern const char* const kRelease;
// "1.0.0 (build 58a4a85)": the release, and the commit the build was configured from (`git
// describe`); the release alone for a build made outside a git checkout.
extern const char* const kVersion;

// The libraries this build links from older sources than the Linux build's (the Windows build's
// fallbacks when a security update's source was not to be had), each as "zlib 1:1.2.13.dfsg-1
// (wanted 1:1.2.13.dfsg-1+deb12u1)"; empty for every other build. The version texts repeat them,
// so that nobody ships such a build unknowingly.
std::vector<std::string> older_libraries();
// One line for each: "warning: this build links {}, older than the Linux build's".
std::vector<std::string> older_library_warnings();

}  // namespace melvark
