/*
 * Finds the user's folders, shows messages, opens files and folders through xdg-open, and words
 * the system's name. The folder lookups work on a FolderEnv, a snapshot of the environment, so
 * they can run on given values too. Opening ends in one helper, which waits briefly for xdg-open's
 * answer or, when a late-failure sink is set, returns at once and leaves failures to the sink.
 * That sink is shared by the whole process behind a mutex, and has to be set before an open that
 * should report to it.
 */
#include "melvark/desktop.h"
#include "melvark/desktop_system.h"

#include "melvark-core/platform/env.h"
#include "melvark-core/platform/fileio.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "melvark/platform/process.h"
#include "melvark/platform/system.h"

namespace melvark::desktop {
namespace fs = std::filesystem;
namespace {

// Unset, empty and relative values are all turned down, so the callers go on to their next choice.
bool absolute_text(const std::optional<std::string>& value) {
  return value && !value->empty() && (*value)[0] == '/';
}

// A shell-style value as the user-dirs and os-release files write it: double- or single-quoted
// with backslash escapes, or bare up to the first blank.
std::string unquote(std::string_view value) {
  // For example, "My \"Old\" Songs" in double quotes gives My "Old" Songs, and whatever follows
  // the closing quote is dropped. Without a closing quote the value runs to the end of the line.
  std::string out;
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    const char quote = value[0];
    for (std::size_t i = 1; i < value.size(); ++i) {
      const char c = value[i];
      if (c == quote) break;
      // Single quotes keep a backslash as it is, and so does a double-quoted value whose last
      // character is one, since nothing follows it to escape.
      if (c == '\\' && quote == '"' && i + 1 < value.size()) {
        out += value[++i];
        continue;
      }
      out += c;
    }
    return out;
  }
  // Stopping at a carriage return keeps it out of a bare value when the file has CRLF line ends.
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\r') break;
    out += c;
  }
  return out;
}

// The last assignment of `key` in a file of KEY=value lines.
std::optional<std::string> assignment(std::string_view text, std::string_view key) {
  // Later matches overwrite earlier ones, as they would in a shell. A last line without a newline
  // is read too: its end is the text's size, and the next start lies past it, which ends the loop.
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // The equals sign must come right after the key, so VERSION does not match VERSION_ID=7. The
    // size test comes first to keep the index in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      found = unquote(line.substr(key.size() + 1));
  }
  return found;
}

// With the home folder /home/a, "$HOME/Pictures" gives /home/a/Pictures, "$HOME/" gives /home/a,
// and "/data/p" stays as it is. A relative value, or one such as "$HOMEWORK", gives nullopt, and
// the caller uses its own default.
std::optional<fs::path> from_user_dirs(const FolderEnv& env, std::string_view key) {
  if (!env.user_dirs) return std::nullopt;
  std::optional<std::string> value = assignment(*env.user_dirs, key);
  if (!value) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  if (value->starts_with(kHome) && (value->size() == kHome.size() || (*value)[kHome.size()] == '/')) {
    std::optional<fs::path> home = home_folder(env);
    if (!home) return std::nullopt;
    // The leading slashes have to go: joining a path with an absolute one discards the left side,
    // so the home folder would be lost.
    std::string rest = value->substr(kHome.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? *home : *home / rest;
  }
  if (!value->empty() && (*value)[0] == '/') return fs::path(*value);
  return std::nullopt;
}

// zenity reads backslash escapes in its text, so a backslash of ours must be doubled.
std::string zenity_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Runs as the terminate handler. With no exception in flight the first wording stands; otherwise
// the exception is thrown again here to get at its text. A terminate handler must not return,
// hence the abort.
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

}  // namespace

// The order matters: known_folder finds the settings folder from the home and XDG_CONFIG_HOME
// fields, so these are filled before it is called. For AppData it does not look at user_dirs,
// which is still unset then and stays so if the file cannot be read.
FolderEnv FolderEnv::current() {
  FolderEnv env;
  env.home = platform::env("HOME");
  env.account_home = platform::account_home();
  env.xdg_config_home = platform::env("XDG_CONFIG_HOME");
  env.xdg_data_home = platform::env("XDG_DATA_HOME");
  env.tmpdir = platform::env("TMPDIR");
  std::error_code ec;
  env.current_folder = fs::current_path(ec).string();
  if (std::optional<fs::path> config = known_folder(KnownFolder::AppData, env)) {
    if (Result<std::string> text = read_file((*config / "user-dirs.dirs").string())) {
      env.user_dirs = std::move(text).value();
    }
  }
  return env;
}

// AppData takes an absolute XDG_CONFIG_HOME, else .config in the home folder. The other folders
// take the user-dirs entry first, then an English folder name under home. The result is nullopt
// when these fail and there is no home folder.
std::optional<fs::path> known_folder(KnownFolder which, const FolderEnv& env) {
  if (which == KnownFolder::AppData) {
    if (absolute_text(env.xdg_config_home)) return fs::path(*env.xdg_config_home);
    if (std::optional<fs::path> home = home_folder(env)) return *home / ".config";
    return std::nullopt;
  }
  const bool pictures = which == KnownFolder::Pictures;
  if (std::optional<fs::path> folder =
          from_user_dirs(env, pictures ? "XDG_PICTURES_DIR" : "XDG_DOCUMENTS_DIR"))
    return folder;
  if (std::optional<fs::path> home = home_folder(env)) return *home / (pictures ? "Pictures" : "Documents");
  return std::nullopt;
}

// Gives a path even with no home folder, by falling back to the current one. XDG_DATA_HOME=/d
// gives /d/Quorline/Corvane; without it, the home /home/a gives
// /home/a/.local/share/Quorline/Corvane.
fs::path fallback_folder(const FolderEnv& env) {
  fs::path data;
  if (absolute_text(env.xdg_data_home)) data = *env.xdg_data_home;
  else if (std::optional<fs::path> home = home_folder(env)) data = *home / ".local" / "share";
  else data = env.current_folder;
  return data / "Quorline" / "Corvane";
}

const char* folder_namer() { return "The system"; }

fs::path default_temp_folder() { return "/tmp"; }

// Fills in TMPDIR alone, which avoids the file reading done by FolderEnv::current.
fs::path temp_folder() {
  FolderEnv env;
  env.tmpdir = platform::env("TMPDIR");
  return temp_folder(env);
}

// Tries a zenity box and falls back to standard error, so the message still comes out without a
// display or zenity. It waits for the box to be closed.
void say(std::string_view title, std::string_view text) {
  if (platform::has_display() && platform::on_path("zenity")) {
    Result<platform::Finished> shown = platform::run_capturing_errors(
        {"zenity", "--info", "--no-markup", fmt::format("--title={}", title),
         fmt::format("--text={}", zenity_text(text))});
    // 0: closed with OK; 1: closed otherwise, or no box at all when the display is out of reach.
    if (shown && (shown->code == 0 || (shown->code == 1 && shown->error_output.find(
                                                               "cannot open display") ==
                                                               std::string::npos)))
      return;
  }
  // The precisions are needed because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data());
  // fault_box aborts straight after this, and abort need not flush streams.
  std::fflush(stderr);
}

bool windowed_program() { return false; }

std::optional<fs::path> system_fonts_folder() { return std::nullopt; }

const char* settings_file_words() {
  return "`~/.config/Quorline/Corvane/settings.json`, or under $XDG_CONFIG_HOME";
}

// The handler holds for the whole process and replaces the one set before.
void install_fault_box() { std::set_terminate(&fault_box); }

namespace {

// How long xdg-open is given to fail. A failure comes at once (no program for the file, no
// file manager); a program that opens the file may keep xdg-open running, so one still running
// after this is opening it.
constexpr std::chrono::milliseconds kOpenAnswer{2000};

using LateSink = std::function<void(std::string)>;

// A static inside the function is made on first use, so the order in which files initialise their
// globals does not matter.
std::mutex& late_sink_mutex() {
  static std::mutex m;
  return m;
}

// Hold late_sink_mutex while reading or changing this pointer. Sharing ownership lets an open
// still in progress keep its sink after another is set.
std::shared_ptr<const LateSink>& late_sink() {
  static std::shared_ptr<const LateSink> sink;
  return sink;
}

// xdg-open's failure in words, by its exit code (2: no such file, 3: no program found for it,
// 4: the program it found failed), for the file, folder or address `shown`.
std::string xdg_failure(const std::string& shown, bool folder, int exit_code) {
  // The extension names the kind of file: /home/a/song.mid gives MID, as in "no program is set up
  // to open MID files". The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  std::string kind = fs::path(shown).extension().string();
  if (!kind.empty()) kind.erase(0, 1);
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool address = shown.find("://") != std::string::npos;
  switch (exit_code) {
    case 2: return fmt::format("{} isn't there any more (xdg-open exit code 2)", shown);
    case 3:
      // Folders and addresses are dealt with before the extension is used, or a folder named
      // takes.old would be called an OLD file, and a web page an HTML one.
      if (folder)
        return fmt::format("no file manager is set up to show folders, so {} could not be shown "
                           "(xdg-open exit code 3)", shown);
      if (address) return fmt::format("no web browser is set up to open {} (xdg-open exit code 3)", shown);
      if (!kind.empty())
        return fmt::format("no program is set up to open {} files such as {} (xdg-open exit code 3)",
                           kind, shown);
      return fmt::format("no program is set up to open {} (xdg-open exit code 3)", shown);
    case 4:
      return fmt::format("the program set up for {} could not open it (xdg-open exit code 4)", shown);
    default: return fmt::format("the desktop could not open {} (xdg-open exit code {})", shown, exit_code);
  }
}

// Starts xdg-open on `argument`. With a late-failure sink it returns at once and an exit code
// other than 0 goes to the sink; without one, such a code within the answer time is the
// failure, and a later one only goes to standard error. Failures name `shown`.
Status open_with_xdg(const std::string& argument, const std::string& shown, bool folder) {
  const std::string failed = fmt::format("the desktop could not open {}", shown);
  if (!platform::on_path("xdg-open")) {
    return fail("{} (xdg-open is missing: install the package xdg-utils)", failed);
  }
  std::shared_ptr<const LateSink> sink;
  {
    // The lock covers just the copy of the pointer, so it is not held while a program starts or a
    // sink runs.
    std::lock_guard lock(late_sink_mutex());
    sink = late_sink();
  }
  if (sink) {
    Status started = platform::launch({"xdg-open", argument}, [sink, shown, folder](int exit_code) {
      if (exit_code != 0) (*sink)(xdg_failure(shown, folder, exit_code));
    });
    if (!started) return fail("{} ({})", failed, started.error());
    return {};
  }
  // The promise is shared with the callback because xdg-open may end after the wait below has
  // given up and this function has returned; setting the value must still be valid then.
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> code = answer->get_future();
  Status started = platform::launch({"xdg-open", argument}, [answer, shown, folder](int exit_code) {
    // This relies on the callback running at most once, as a second set_value would throw.
    answer->set_value(exit_code);
    if (exit_code != 0) std::fprintf(stderr, "%s\n", xdg_failure(shown, folder, exit_code).c_str());
  });
  if (!started) return fail("{} ({})", failed, started.error());
  // If xdg-open is still running after the 2000 ms, the open counts as a success. With an answer
  // of 3 after 100 ms, the failure is returned to the caller.
  if (code.wait_for(kOpenAnswer) == std::future_status::ready) {
    if (const int exit_code = code.get(); exit_code != 0) return fail("{}", xdg_failure(shown, folder, exit_code));
  }
  return {};
}

}  // namespace

Status show_in_folder(const fs::path& path) {
  std::error_code ec;
  // Made absolute first, since a bare name such as song.mp4 has an empty parent path and there
  // would be no folder to open.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail("{}: {}", path.string(), ec.message());
  const fs::file_status status = fs::status(absolute, ec);
  if (ec || !fs::exists(status)) return fail("{} isn't there any more.", absolute.string());
  // The file manager is opened on the folder that holds a file; a folder is opened itself.
  const std::string target =
      (fs::is_directory(status) ? absolute : absolute.parent_path()).string();
  return open_with_xdg(target, target, true);
}

Status system_clipboard(std::string_view) {
  return fail("the clipboard: no window to hold it");
}

// An empty function removes the sink, and later opens wait for their answer again. Opens already
// started report to the sink they copied.
void set_late_failure_sink(std::function<void(std::string)> sink) {
  std::lock_guard lock(late_sink_mutex());
  late_sink() = sink ? std::make_shared<const LateSink>(std::move(sink)) : nullptr;
}

// The altered word goes to xdg-open alone: "-x.mid" is passed as "./-x.mid", the same file, while
// messages show it as it was given.
Status open(std::string_view path_or_address) {
  // A word that begins with "-" would be read as an option of xdg-open.
  const std::string argument = path_or_address.starts_with('-')
                                   ? "./" + std::string(path_or_address)
                                   : std::string(path_or_address);
  return open_with_xdg(argument, std::string(path_or_address), false);
}

// NAME=Foo with VERSION="7 (Bar)" and the kernel parts Linux, 6.1 and x86_64 gives "Foo 7 (Bar),
// Linux 6.1 x86_64". PRETTY_NAME, when present and not empty, is used by itself instead of the
// two.
std::string system_version(std::optional<std::string_view> os_release, std::string_view sysname,
                           std::string_view release, std::string_view machine) {
  std::string product;
  if (os_release) {
    if (std::optional<std::string> pretty = assignment(*os_release, "PRETTY_NAME");
        pretty && !pretty->empty()) {
      product = *pretty;
    } else if (std::optional<std::string> name = assignment(*os_release, "NAME");
               name && !name->empty()) {
      product = *name;
      if (std::optional<std::string> version = assignment(*os_release, "VERSION");
          version && !version->empty())
        product += " " + *version;
    }
  }
  if (product.empty()) product = "Linux";
  std::string kernel_text(sysname);
  // Empty parts are skipped so that no stray blanks appear; if all three are empty, the product
  // stands alone without a comma.
  for (std::string_view part : {release, machine})
    if (!part.empty()) kernel_text += (kernel_text.empty() ? "" : " ") + std::string(part);
  return kernel_text.empty() ? product : fmt::format("{}, {}", product, kernel_text);
}

std::string system_version() {
  // Both results are kept in locals because the views passed on point into them and must stay
  // valid during the call.
  const std::optional<std::string> text = platform::os_release_text();
  const std::optional<platform::KernelName> k = platform::kernel();
  return system_version(text ? std::optional<std::string_view>(*text) : std::nullopt,
                        k ? std::string_view(k->sysname) : std::string_view(),
                        k ? std::string_view(k->release) : std::string_view(),
                        k ? std::string_view(k->machine) : std::string_view());
}

}  // namespace melvark::desktop
