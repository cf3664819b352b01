// The version every program of the instrument reports (the console tool's --version, the window's
// details report, the About box).
#pragma once

namespace melvark {

// "1.0.0 (build 58a4a85)": the release, and the commit the build was configured from (`git
// describe`); the release alone for a build made outside a git checkout.
extern const char* const kVersion;

}  // namespace melvark
