// The user guide: "help/index.html" in the program's folder, opened in the user's browser from
// the Help box. We publish no guide on the web, so when the local guide is missing the user is
// told why and where it was looked for, and nothing else is opened.
//
// The program's folder: MELVARK_HOME when it is set and not empty; else, in the window program,
// the folder of its executable; inside a plug-in host, the folder the installer recorded (the
// registry value `Path` on Windows), else the bundle's "Contents/Resources" folder (the plug-in's
// module lies in "Contents/x86_64-linux" or "Contents/x86_64-win"), where the build and the
// install put a copy of the guide.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "melvark-core/result.h"

namespace melvark::live {

// The program's folder from what the process knows: the MELVARK_HOME value and the file holding
// our code (the executable, or the plug-in's module inside a host). None when neither gives one.
std::optional<std::filesystem::path> program_folder(
    bool host, const std::optional<std::string>& melvark_home,
    const std::optional<std::filesystem::path>& own_file);
// The same from this process's environment and code file.
std::optional<std::filesystem::path> program_folder(bool host);

// Where the guide is, or why there is none.
struct GuideFound {
  std::optional<std::filesystem::path> guide;  // "help/index.html", a file (links followed)
  std::string reason;                          // set when `guide` is not
};
GuideFound find_guide(const std::optional<std::filesystem::path>& folder);

// "Can't open the user guide: {}. It's at {}" with the error (its trailing full stops removed)
// and where the guide is.
std::string guide_failure(std::string_view error, std::string_view where);

// Finds the guide and opens it with `open` (the desktop's opener in the window). Gives nothing
// when it opened, else the status-line text: the opener's failure, or why there is no guide.
std::optional<std::string> open_guide(bool host,
                                      const std::function<Status(std::string_view)>& open);
// The same with the folder already found, for callers that know it.
std::optional<std::string> open_guide_in(const std::optional<std::filesystem::path>& folder,
                                         const std::function<Status(std::string_view)>& open);

}  // namespace melvark::live
