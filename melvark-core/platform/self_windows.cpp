#include "melvark-core/platform/self.h"

#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {
namespace {

// Any object of ours will do: it lives in the same file as the rest of our code.
const char kAnchor = 0;

}  // namespace

std::optional<std::filesystem::path> file_holding(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return std::nullopt;
  }
  // The name may be longer than MAX_PATH: grow the buffer until it fits.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return std::nullopt;
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  if (name.starts_with(L"\\\\?\\")) name.erase(0, 4);
  return std::filesystem::path(name);
}

std::optional<std::filesystem::path> own_file() { return file_holding(&kAnchor); }

}  // namespace melvark::platform
