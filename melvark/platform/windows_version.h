// The Windows version for fault-report details, from the registry's CurrentVersion values
// (read only): "Windows 11 Pro 23H2, build 22631.2861". Windows build only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace melvark::platform {

// The line from the values as read: ProductName, CurrentBuildNumber, DisplayVersion and UBR.
// Windows 11 still calls itself "Windows 10" there; a build from 22000 on says "Windows 11".
std::string windows_version_text(const std::optional<std::string>& product,
                                 const std::optional<std::string>& build,
                                 const std::optional<std::string>& display,
                                 std::optional<uint32_t> update);

// The same, read from this machine's registry.
std::string windows_version();

}  // namespace melvark::platform
