// The desktop services of melvark/desktop.h on Windows: the known folders through the shell,
// the Windows version from the registry, the clipboard, opening with the shell. (The Linux
// build's are in melvark/desktop.cpp.)
#include "melvark/desktop.h"
#include "melvark/desktop_system.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "melvark-core/platform/cachedir.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/wide_windows.h"
#include "melvark/platform/windows_version.h"

namespace melvark::platform {

std::string windows_version_text(const std::optional<std::string>& product_value,
                                 const std::optional<std::string>& build_value,
                                 const std::optional<std::string>& display,
                                 std::optional<uint32_t> update) {
  // An unsigned 32-bit decimal number with an optional leading plus sign; else 0.
  uint32_t build = 0;
  if (build_value) {
    std::string_view digits = *build_value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<uint64_t>(c - '0')) > 0xFFFFFFFFu) {
        ok = false;
        break;
      }
    }
    if (ok) build = static_cast<uint32_t>(value);
  }
  std::string product = product_value.value_or("Windows");
  if (build >= 22000) {
    for (std::size_t at = product.find("Windows 10"); at != std::string::npos;
         at = product.find("Windows 10", at + 10)) {
      product.replace(at, 10, "Windows 11");
    }
  }
  return fmt::format("{}{}, build {}{}", product, display ? fmt::format(" {}", *display) : "",
                     build, update ? fmt::format(".{}", *update) : "");
}

std::string windows_version() {
  constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  auto text = [&](const wchar_t* name) -> std::optional<std::string> {
    wchar_t buffer[128] = {};
    DWORD bytes = sizeof buffer;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return utf8_of(std::wstring_view(buffer, wcsnlen(buffer, 128)));
  };
  DWORD update = 0, bytes = sizeof update;
  const bool has_update = ::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"UBR", RRF_RT_REG_DWORD,
                                         nullptr, &update, &bytes) == ERROR_SUCCESS;
  return windows_version_text(text(L"ProductName"), text(L"CurrentBuildNumber"),
                              text(L"DisplayVersion"),
                              has_update ? std::optional<uint32_t>(update) : std::nullopt);
}

}  // namespace melvark::platform

namespace melvark::desktop {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> shell_folder(const KNOWNFOLDERID& id) {
  wchar_t* folder = nullptr;
  std::optional<fs::path> found;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &folder)) && folder != nullptr) {
    found = fs::path(folder);
  }
  ::CoTaskMemFree(folder);
  return found;
}

}  // namespace

Status system_clipboard(std::string_view text) {
  // Line feeds become CR LF, as Windows' text on the clipboard has them.
  std::string lines;
  for (char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  std::wstring wide = platform::wide_of(lines);
  if (!::OpenClipboard(nullptr)) return fail("the clipboard: {}", platform::last_error_text());
  Status result;
  if (!::EmptyClipboard()) {
    result = fail(platform::last_error_text());
  } else if (HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
             block == nullptr) {
    result = fail(platform::last_error_text());
  } else if (void* at = ::GlobalLock(block); at == nullptr) {
    ::GlobalFree(block);
    result = fail("no memory for the clipboard");
  } else {
    std::memcpy(at, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    ::GlobalUnlock(block);
    if (::SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
      result = fail(platform::last_error_text());
      ::GlobalFree(block);
    }
  }
  ::CloseClipboard();
  return result;
}

// On Windows the folders come from the shell; the environment stands in when it fails.
FolderEnv FolderEnv::current() {
  FolderEnv env;
  env.home = platform::env("USERPROFILE");
  env.account_home = env.home;
  env.tmpdir = platform::text_of(cachedir::temp_folder());
  std::error_code ec;
  env.current_folder = platform::text_of(fs::current_path(ec));
  return env;
}

std::optional<fs::path> known_folder(KnownFolder which, const FolderEnv& env) {
  const KNOWNFOLDERID& id = which == KnownFolder::Documents ? FOLDERID_Documents
                            : which == KnownFolder::AppData ? FOLDERID_RoamingAppData
                                                            : FOLDERID_Pictures;
  if (std::optional<fs::path> folder = shell_folder(id)) return folder;
  // The shell did not answer: USERPROFILE\Documents (even when USERPROFILE is empty), APPDATA
  // when set and not empty.
  switch (which) {
    case KnownFolder::Documents:
      if (env.home) return platform::path_of(*env.home) / "Documents";
      return std::nullopt;
    case KnownFolder::Pictures:
      if (env.home) return platform::path_of(*env.home) / "Pictures";
      return std::nullopt;
    case KnownFolder::AppData:
      if (std::optional<std::string> appdata = platform::env("APPDATA"); usable(appdata)) {
        return platform::path_of(*appdata);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// LOCALAPPDATA (else the temporary folder) \ Quorline \ Corvane.
fs::path fallback_folder(const FolderEnv& env) {
  const std::optional<std::string> local = platform::env("LOCALAPPDATA");
  const fs::path base = local ? platform::path_of(*local) : temp_folder(env);
  return base / "Quorline" / "Corvane";
}

const char* folder_namer() { return "Windows"; }

fs::path default_temp_folder() { return cachedir::temp_folder(); }

fs::path temp_folder() { return cachedir::temp_folder(); }

// A program of the Windows GUI subsystem (the window program) has no console to write to; the
// console tool has. Read from this process's own image header.
bool windowed_program() {
  const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
  if (base == nullptr) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

std::optional<fs::path> system_fonts_folder() {
  const std::optional<std::string> windows = platform::env("WINDIR");
  return (windows && !windows->empty() ? platform::path_of(*windows) : fs::path(L"C:\\Windows")) /
         "Fonts";
}

const char* settings_file_words() { return "`%APPDATA%\\Quorline\\Corvane\\settings.json`"; }

namespace {

void fault_box() {
  std::string what = "a fault the program cannot recover from";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "an exception of an unknown kind";
    }
  }
  say("Corvane stopped", what);
  std::abort();
}

// A fault outside C++ (an access violation and the like) ends the program the same way.
LONG WINAPI fault_box_for(EXCEPTION_POINTERS* fault) {
  say("Corvane stopped",
      fmt::format("a fault the program cannot recover from (exception 0x{:08X} at {})",
                  static_cast<unsigned>(fault->ExceptionRecord->ExceptionCode),
                  fault->ExceptionRecord->ExceptionAddress));
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// In the window program a message box with one OK button and no owner window; the console tool
// writes "{title}: {text}" to standard error.
void say(std::string_view title, std::string_view text) {
  if (windowed_program()) {
    ::MessageBoxW(nullptr, platform::wide_of(text).c_str(), platform::wide_of(title).c_str(),
                  MB_OK | MB_SETFOREGROUND);
    return;
  }
  std::cerr << title << ": " << text << '\n';
}

void install_fault_box() {
  std::set_terminate(&fault_box);
  ::SetUnhandledExceptionFilter(&fault_box_for);
}

namespace {

// The folder opened with the file selected, by the shell's own call; when the shell cannot,
// File Explorer is started with /select and the shell's answer goes to standard error.
void select_in_folder(const std::wstring& path) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string failure;
  if (PIDLIST_ABSOLUTE list = ::ILCreateFromPathW(path.c_str())) {
    const HRESULT shown = ::SHOpenFolderAndSelectItems(list, 0, nullptr, 0);
    ::ILFree(list);
    if (FAILED(shown)) failure = platform::error_text(static_cast<DWORD>(shown));
  } else {
    failure = fmt::format("the shell doesn't know {}", platform::utf8_of(path));
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (failure.empty()) return;
  std::cerr << "Open in File Explorer: " << failure << "; with explorer /select instead\n";
  const std::wstring argument = L"/select,\"" + path + L"\"";
  ::ShellExecuteW(nullptr, nullptr, L"explorer.exe", argument.c_str(), nullptr, SW_SHOWNORMAL);
}

}  // namespace

Status show_in_folder(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec || path.empty()) {
    return fail("{}: {}", platform::text_of(path), ec ? ec.message() : "the path is empty");
  }
  if (!fs::exists(absolute, ec)) {
    return fail("{} isn't there any more.", platform::text_of(absolute));
  }
  // The shell may take its time to bring up File Explorer: the window does not wait for it.
  std::thread(select_in_folder, absolute.wstring()).detach();
  return {};
}

Status open(std::string_view path_or_address) {
  const auto started = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", platform::wide_of(path_or_address).c_str(), nullptr,
                      nullptr, SW_SHOWNORMAL));
  if (started <= 32) return fail("Windows could not open {}", path_or_address);
  return {};
}

// The shell reports its failures at once on Windows: nothing comes later.
void set_late_failure_sink(std::function<void(std::string)>) {}

std::string system_version() { return platform::windows_version(); }

}  // namespace melvark::desktop
