// Desktop services: where the user's files live, message boxes, showing and opening files, the
// clipboard, and the system's name for fault reports.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "melvark-core/result.h"

namespace melvark::desktop {

enum class KnownFolder { Documents, AppData, Pictures };

// What the folders are worked out from. `current()` reads this process's environment and the
// user-dirs file; tests build their own.
struct FolderEnv {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> account_home;     // the password database's home folder
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> tmpdir;           // TMPDIR
  std::optional<std::string> user_dirs;        // the text of user-dirs.dirs in the config folder
  std::string current_folder;                  // the process's working folder

  static FolderEnv current();
};

// The home folder: HOME when set and not empty, else the account's.
std::optional<std::filesystem::path> home_folder(const FolderEnv& env);
// Documents: XDG_DOCUMENTS_DIR of user-dirs.dirs, else "Documents" in the home folder.
// Application data: XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home folder.
// Pictures: XDG_PICTURES_DIR of user-dirs.dirs, else "Pictures" in the home folder.
std::optional<std::filesystem::path> known_folder(KnownFolder which, const FolderEnv& env);
std::optional<std::filesystem::path> known_folder(KnownFolder which);

// "Corvane" in the Documents folder, else the fallback folder. Nothing is created.
std::filesystem::path user_folder(const FolderEnv& env);
std::filesystem::path user_folder();
// "Quorline/Corvane" in the user's data folder (XDG_DATA_HOME, else ".local/share" in the home
// folder, else the working folder); never the temporary folder, whose files get cleaned away.
std::filesystem::path fallback_folder(const FolderEnv& env);
std::filesystem::path fallback_folder();
// A note for the user when `in_use` is the fallback folder because Documents is unknown.
std::optional<std::string> fallback_note(const std::filesystem::path& in_use, const FolderEnv& env);
std::optional<std::string> fallback_note(const std::filesystem::path& in_use);

// "Quorline" in the application-data folder: the settings and video choices live there.
std::optional<std::filesystem::path> app_data_folder();
// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_folder(const FolderEnv& env);
std::filesystem::path temp_folder();

// Shows a message box and returns when it is closed. Without a graphical session or zenity the
// message goes to standard error as "{title}: {text}".
void say(std::string_view title, std::string_view text);

// Where the settings file is kept, for the window program's --settings help:
// "`~/.config/Quorline/Corvane/settings.json`, or under $XDG_CONFIG_HOME" on Linux,
// "`%APPDATA%\Quorline\Corvane\settings.json`" on Windows.
const char* settings_file_words();

// The system's fonts folder, whose faces the song videos fall back to: Fonts under WINDIR (else
// C:\Windows) on Windows; none on Linux, where the videos carry their every face.
std::optional<std::filesystem::path> system_fonts_folder();

// Whether this program has no console to print to (a Windows program of the GUI subsystem): its
// help and version texts are then shown by `say` instead of printed. False on Linux, where the
// window program prints them to standard output.
bool windowed_program();

// A home folder holds a folder "presets", or a folder "tests/listen" (links followed).
bool is_home_folder(const std::filesystem::path& folder);

// For the window program, which has no console: a fault that ends the program is shown in a
// message box titled "Corvane stopped" before the program ends.
void install_fault_box();

// Opens the folder holding a file (or the folder itself) in the file manager, waiting at most
// two seconds for a failure. Errors: "{}: {}" when the path cannot be made absolute, "{} isn't
// there any more.", and xdg-open's failure in words with the folder (see `open`).
Status show_in_folder(const std::filesystem::path& path);

// Puts text on the clipboard through the writer the window installs; "the clipboard: {}"
// without one.
Status copy(std::string_view text);
void set_clipboard_writer(std::function<Status(std::string_view)> writer);

// Opens a file or address with the user's preferred program, waiting at most two seconds for a
// failure. Errors in words by xdg-open's exit code, each ending "(xdg-open exit code {})": "no
// program is set up to open {KIND} files such as {}" (3; "no web browser …" for an address, "no
// file manager …" for a folder), "the program set up for {} could not open it" (4), "{} isn't
// there any more" (2), else "the desktop could not open {}"; that too when xdg-open is missing
// or cannot start, with the reason.
Status open(std::string_view path_or_address);

// Where `open` and `show_in_folder` send a failure that comes after they returned. With a sink
// set they return as soon as xdg-open has started (a window must not wait for the desktop) and
// its failure comes to the sink, on another thread, worded as above. Empty: back to waiting. A
// missing xdg-open fails at once either way.
void set_late_failure_sink(std::function<void(std::string)> sink);

// One line naming the system: "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64".
std::string system_version();
// The same from an os-release text and the kernel's names.
std::string system_version(std::optional<std::string_view> os_release, std::string_view sysname,
                           std::string_view release, std::string_view machine);

}  // namespace melvark::desktop
