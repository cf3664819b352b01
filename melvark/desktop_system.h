// What each system's desktop file (desktop.cpp on Linux, platform/desktop_windows.cpp on
// Windows) gives desktop_shared.cpp, which holds the services' logic common to both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "melvark-core/result.h"

namespace melvark::desktop {

// A value that is set and not empty.
inline bool usable(const std::optional<std::string>& value) { return value && !value->empty(); }

// Puts `text` on the system's clipboard when no window has taken the clipboard over
// (set_clipboard_writer), or says why it cannot.
Status system_clipboard(std::string_view text);

// Who failed to name the Documents folder, as the fallback note says it: "Windows", "The system".
const char* folder_namer();
// The temporary folder when the environment names none.
std::filesystem::path default_temp_folder();

}  // namespace melvark::desktop
