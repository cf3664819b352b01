// The desktop services' logic that does not depend on the system (desktop.h); each system's own
// calls are in desktop.cpp (Linux) and platform/desktop_windows.cpp (Windows).
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/platform/paths.h"
#include "melvark/desktop.h"
#include "melvark/desktop_system.h"

namespace melvark::desktop {
namespace fs = std::filesystem;
namespace {

// Works out the user's folders from a FolderEnv and passes clipboard text to whoever currently
// handles it. The overloads without an environment take a new FolderEnv::current() on each call
// and hand it to the matching overload, so nothing about folders is cached between calls. The only
// state kept here is the clipboard writer, which copy and set_clipboard_writer reach under one
// mutex.
std::mutex& clipboard_mutex() {
  static std::mutex m;
  return m;
}
std::function<Status(std::string_view)>& clipboard_writer() {
  static std::function<Status(std::string_view)> writer;
  return writer;
}

}  // namespace

std::optional<fs::path> known_folder(KnownFolder which) {
  return known_folder(which, FolderEnv::current());
}

std::optional<fs::path> home_folder(const FolderEnv& env) {
  if (usable(env.home)) return platform::path_of(*env.home);
  if (usable(env.account_home)) return platform::path_of(*env.account_home);
  return std::nullopt;
}

fs::path user_folder(const FolderEnv& env) {
  if (std::optional<fs::path> documents = known_folder(KnownFolder::Documents, env)) {
    return *documents / "Corvane";
  }
  return fallback_folder(env);
}

fs::path user_folder() { return user_folder(FolderEnv::current()); }

fs::path fallback_folder() { return fallback_folder(FolderEnv::current()); }

std::optional<std::string> fallback_note(const fs::path& in_use, const FolderEnv& env) {
  // This test comes first because a known Documents folder means no note, even when the folder in
  // use happens to be the fallback one.
  if (known_folder(KnownFolder::Documents, env)) return std::nullopt;
  const fs::path fallback = fallback_folder(env);
  // Compared part by part, so a doubled separator still names the same folder.
  if (in_use.lexically_normal() != fallback.lexically_normal()) return std::nullopt;
  return fmt::format(
      "{} didn't name your Documents folder, so your presets and recordings are kept in {}.",
      folder_namer(), platform::text_of(fallback));
}

fs::path temp_folder(const FolderEnv& env) {
  return usable(env.tmpdir) ? platform::path_of(*env.tmpdir) : default_temp_folder();
}

std::optional<std::string> fallback_note(const fs::path& in_use) {
  return fallback_note(in_use, FolderEnv::current());
}

std::optional<fs::path> app_data_folder() {
  std::optional<fs::path> base = known_folder(KnownFolder::AppData);
  if (!base) return std::nullopt;
  return *base / "Quorline";
}

bool is_home_folder(const fs::path& folder) {
  // With an error code, a missing or unreadable path counts as not a folder instead of throwing.
  std::error_code ec;
  return fs::is_directory(folder / "presets", ec) ||
         fs::is_directory(folder / "tests" / "listen", ec);
}

Status copy(std::string_view text) {
  std::lock_guard lock(clipboard_mutex());
  // The writer runs with the lock still held, so it must not call copy or set_clipboard_writer
  // itself: the mutex is not recursive.
  if (clipboard_writer()) return clipboard_writer()(text);
  return system_clipboard(text);
}

void set_clipboard_writer(std::function<Status(std::string_view)> writer) {
  std::lock_guard lock(clipboard_mutex());
  // An empty function is allowed and sends later copies back to system_clipboard.
  clipboard_writer() = std::move(writer);
}

}  // namespace melvark::desktop
