/*
 * Works out where the program is installed, looks for the guide's page there and hands its path to
 * an opener that the caller supplies. Control runs from `open_guide` through `program_folder` and
 * `find_guide` to the opener; each stage passes on either a path or the lack of one, and the last
 * turns a failure into a sentence for the user. No state is kept between calls.
 */
#include "melvark/window/user_guide.h"

#include <system_error>

#include <fmt/format.h>

#include "melvark-core/platform/env.h"
#include "melvark-core/platform/self.h"
#include "melvark/platform/install_folder.h"
#include "melvark/window/window_presets.h"

namespace melvark::live {

namespace fs = std::filesystem;

std::optional<fs::path> program_folder(bool host, const std::optional<std::string>& melvark_home,
                                       const std::optional<fs::path>& own_file) {
  // A set home wins both inside and outside a host, and is taken as it stands, without a look at
  // the disk.
  if (melvark_home && !melvark_home->empty()) return fs::path(*melvark_home);
  if (!own_file || !own_file->has_parent_path()) return std::nullopt;
  const fs::path folder = own_file->parent_path();
  if (!host) return folder;
  // The module lies in <bundle>/Contents/x86_64-linux; the bundle's own files in Contents/Resources.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  // A module at Contents/x86_64-linux/m.so gives Contents/Resources.
  return folder.parent_path() / "Resources";
}

std::optional<fs::path> program_folder(bool host) {
  std::optional<std::string> home = platform::env("MELVARK_HOME");
  // Inside a host, the folder the installer recorded comes before the bundle's own copy.
  if (host && (!home || home->empty())) {
    // With no folder recorded, control falls through to the bundle's own copy below.
    if (std::optional<fs::path> installed = platform::installed_folder()) return installed;
  }
  return program_folder(host, home, platform::own_file());
}

GuideFound find_guide(const std::optional<fs::path>& folder) {
  if (!folder) return {std::nullopt, "no installed Corvane was found"};
  fs::path guide = *folder / "help" / "index.html";
  std::error_code ec;
  // The `ec` overload does not throw: a folder that can't be read counts as one without a guide.
  if (fs::is_regular_file(guide, ec)) return {std::move(guide), {}};
  return {std::nullopt, fmt::format("no help/index.html in {}", folder->string())};
}

std::string guide_failure(std::string_view error, std::string_view where) {
  return fmt::format("Can't open the user guide: {}. It's at {}", without_full_stops(error), where);
}

std::optional<std::string> open_guide_in(const std::optional<fs::path>& folder,
                                         const std::function<Status(std::string_view)>& open) {
  const GuideFound found = find_guide(folder);
  if (!found.guide) {
    return fmt::format("The user guide isn't installed beside {} ({}).", "Corvane", found.reason);
  }
  const std::string path = found.guide->string();
  if (Status opened = open(path); !opened) return guide_failure(opened.error(), path);
  return std::nullopt;
}

std::optional<std::string> open_guide(bool host,
                                      const std::function<Status(std::string_view)>& open) {
  return open_guide_in(program_folder(host), open);
}

}  // namespace melvark::live
