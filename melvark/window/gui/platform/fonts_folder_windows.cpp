// Windows: Segoe UI and Segoe UI Semibold from the system's fonts folder, when they are there.
#include "melvark/window/gui/system_fonts.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>

namespace melvark::gui {
namespace {

// The shell's fonts folder, else the one under WINDIR, else C:\Windows\Fonts.
std::filesystem::path fonts_folder() {
  wchar_t* folder = nullptr;
  std::optional<std::filesystem::path> found;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &folder)) && folder != nullptr) {
    found = std::filesystem::path(folder);
  }
  ::CoTaskMemFree(folder);
  if (found) return *found;
  wchar_t windows[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"WINDIR", windows, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return std::filesystem::path(windows) / L"Fonts";
  return std::filesystem::path(L"C:\\Windows\\Fonts");
}

}  // namespace

const SystemFaces& system_faces() {
  static const SystemFaces faces = faces_in(fonts_folder());
  return faces;
}

}  // namespace melvark::gui
