// The installer's record of the program folder: Software\Quorline\Corvane, value `Path`, a
// string (REG_SZ, or REG_EXPAND_SZ with its variables expanded), under HKEY_LOCAL_MACHINE and then
// HKEY_CURRENT_USER; read only.
#include "melvark/platform/install_folder.h"

#include <windows.h>

#include <string>

namespace melvark::platform {

namespace {

std::optional<std::filesystem::path> read_path(HKEY root) {
  constexpr const wchar_t* kKey = L"Software\\Quorline\\Corvane";
  DWORD bytes = 0;
  // A REG_EXPAND_SZ value is expanded and then counts as REG_SZ (asking for REG_EXPAND_SZ too
  // would be refused as an invalid parameter).
  constexpr DWORD kTypes = RRF_RT_REG_SZ;
  if (::RegGetValueW(root, kKey, L"Path", kTypes, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, kKey, L"Path", kTypes, nullptr, text.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace

std::optional<std::filesystem::path> installed_folder() {
  if (auto machine = read_path(HKEY_LOCAL_MACHINE)) return machine;
  return read_path(HKEY_CURRENT_USER);
}

}  // namespace melvark::platform
