// Disk caches in the temporary folder. That folder is shared by every user of the machine, so a
// cache folder is used only when it is a real directory that belongs to us and that nobody else
// can write into, and files are written whole under a private temporary name and renamed into
// place, so a reader never sees half a file and a planted link is never followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace melvark::cachedir {

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_folder();

// A cache folder `name` inside the temporary folder, made (mode 0700, with missing parents) when
// absent. It is used only when it is a directory (not a link to one) owned by the current user
// with no access for group or others; otherwise `name-<uid>` is tried under the same rules.
// None when neither will do: the caller then runs without its cache.
std::optional<std::filesystem::path> private_folder(std::string_view name);

// Fills `out` from the file when it is a regular file (not a link) of exactly out.size() bytes.
bool read_exact(const std::filesystem::path& file, std::span<std::byte> out);

// The temporary name under which `target` is written: its extension replaced by "tmp" and the
// process id ("0123abcd.bin" -> "0123abcd.tmp4711").
std::filesystem::path temp_name(const std::filesystem::path& target);

// Writes `data` to temp_name(target), created exclusively (an existing file or link there makes
// it fail), then renames it over `target` (platform::write_replacing). On any failure the
// temporary file is removed and false returned.
bool write_replace(const std::filesystem::path& target, std::span<const std::byte> data);

}  // namespace melvark::cachedir
