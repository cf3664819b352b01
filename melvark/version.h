// The version every program of the instrument reports (the console tool's --version, the window's
// details report, the About box).
#pragma once

namespace melvark {

inline constexpr const char* kVersion = "1.0.0 (build c9e43f3)";

}  // namespace melvark
