// The window program's settings file: one small JSON object of texts (and "version": 1), read
// and written one key at a time.
//
// Reads never fail: a missing, unreadable or damaged file, a missing key, a value that is not a
// text and the empty text all read as nothing. Writes re-read the file, change one key, and put
// the whole file back through a part file and a rename, so a reader never sees half a file; keys
// this program does not know survive. A damaged file is replaced by the next write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "melvark-core/formats/json.h"
#include "melvark-core/result.h"

namespace melvark::live {

// `settings.json` in the Corvane folder of the application-data folder; none when that folder
// cannot be found.
std::optional<std::filesystem::path> default_settings_path();

// The key's value when it is a non-empty text.
std::optional<std::string> setting(const std::filesystem::path& path, std::string_view key);

// The settings as the next write starts from them: the file's object, or an empty one.
Json settings_object(const std::filesystem::path& path);

// A settings file that is there but holds no JSON object is moved aside to "{name}.damaged" (or
// "{name}.damaged.2" and on, when that is taken), so that the next write starts anew without
// losing what the user may still want from it. Gives the new name; none when the file is fine,
// missing or unreadable. The error is the system's text for a failed move.
Result<std::optional<std::filesystem::path>> set_aside_damaged(const std::filesystem::path& path);

// Sorted keys, two spaces of indentation, no newline at the end.
std::string settings_text(const Json& object);

// Stores the key; "version" becomes 1 unless it is already a positive whole number. Only a
// regular file is written: a FIFO or device is refused ("not a regular file"), never opened.
// Otherwise the error is the system's text.
Status write_setting(const std::filesystem::path& path, std::string_view key, std::string_view value);

// `write_setting`, printing a failure as "settings {path}: {error}" on standard error and
// otherwise going on as if the value were kept.
void keep_setting(const std::filesystem::path& path, std::string_view key, std::string_view value);

}  // namespace melvark::live
