// The part files' names and bookkeeping, the same on every system (replace.h): the names, the
// write of a part file and its rename or removal, and the clearing of a gone process's part
// files. The system's own calls stay in replace.cpp and replace_windows.cpp (replace_system.h).
#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/replace.h"
#include "melvark-core/platform/replace_system.h"

namespace melvark::platform {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string part_path(const std::string& target) {
  static std::atomic<uint64_t> next{0};
  // Split after the last separator, so that shortening touches the file name and not its folder.
  // In process 412 the first part file for "out/a.wav" is "out/a.wav.412-0.part".
  std::size_t name_at = target.size();
  while (name_at > 0 && !part_file::is_separator(target[name_at - 1])) --name_at;
  return fmt::format("{}{}.{}-{}.part", target.substr(0, name_at),
                     part_stem(target.substr(name_at)), part_file::this_process(),
                     next.fetch_add(1));
}

std::string part_stem(const std::string& name) {
  if (name.size() <= kLongestPartStem) return name;
  // name[cut] is the first byte dropped. If a three-byte character fills bytes 218 to 220,
  // name[219] is a continuation byte, so cut moves back to 218 and the whole character goes.
  std::size_t cut = kLongestPartStem;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// With name "a.wav", the entry "a.wav.412-7.part" leaves "412-7" in the middle and gives 412. With
// name "a" the same entry leaves "wav.412-7", whose front is not all digits, so another target's
// part file gives 0.
uint32_t part_owner(std::string_view entry, std::string_view name) {
  constexpr std::string_view kEnd = ".part";
  if (entry.size() <= name.size() + 1 + kEnd.size() || entry.substr(0, name.size()) != name ||
      entry[name.size()] != '.' || entry.substr(entry.size() - kEnd.size()) != kEnd) {
    return 0;
  }
  std::string_view middle =
      entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kEnd.size());
  const std::size_t dash = middle.find('-');
  std::string_view pid = middle.substr(0, dash);
  // Nine digits at most keep the sum below within 32 bits.
  if (!all_digits(pid) || pid.size() > 9) return 0;
  if (dash != std::string_view::npos && !all_digits(middle.substr(dash + 1))) return 0;
  uint32_t value = 0;
  for (char c : pid) value = value * 10 + static_cast<uint32_t>(c - '0');
  return value;
}

bool may_follow_link(unsigned folder_mode, unsigned folder_owner, unsigned link_owner,
                     unsigned follower) {
  constexpr unsigned kSticky = 01000, kOthersWrite = 02;  // S_ISVTX, S_IWOTH
  const bool shared = (folder_mode & kSticky) != 0 && (folder_mode & kOthersWrite) != 0;
  // In a folder of mode 01777 owned by user 0, user 1000 may follow links of users 0 and 1000 but
  // not of 1001; with mode 0755 the owner of the link does not matter.
  return !shared || link_owner == follower || link_owner == folder_owner;
}

OutputPlace prepare_output(const std::string& path) {
  OutputPlace place = place_output(path);
  // Writing in place makes no part files, and a refused target is left untouched along with its
  // surroundings.
  if (!place.in_place && place.refused.empty()) remove_stale_parts(place.target);
  return place;
}

// Best effort: a folder that cannot be listed, or an error midway, ends the clearing silently and
// the write goes ahead.
void remove_stale_parts(const std::string& target) {
  const std::filesystem::path t = path_of(target);
  const std::string name = part_stem(text_of(t.filename()));
  if (name.empty()) return;
  const std::filesystem::path folder = t.has_parent_path() ? t.parent_path() : ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(part_file::listable(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const uint32_t owner = part_owner(text_of(it->path().filename()), name);
    // This process's own part files are skipped because another thread may be writing one now.
    if (owner == 0 || owner == part_file::this_process() || !part_file::ended(owner)) continue;
    part_file::remove_if_plain(it->path());
  }
}

Status write_replacing(const std::filesystem::path& target, const std::filesystem::path& part,
                       std::span<const std::byte> data, PartFile how) {
  Result<part_file::Handle> h = part_file::create(part, how);
  if (!h) return std::move(h).take_error();  // not ours: nothing to remove
  const std::string part_text = text_of(part);
  // Registered only once created: before that, the path could be someone else's file, which the
  // ending handler would delete.
  register_part(part_text);
  // The first error is the one reported; a failed close counts only when the writing went well.
  int err = part_file::write_all(*h, data);
  // Closing can report a failed write of its own (on network file systems, say).
  if (const int closed = part_file::close(*h); closed != 0 && err == 0) err = closed;
  if (err != 0) {
    part_file::remove(part);
    unregister_part(part_text);
    return fail(part_file::error_text(err));
  }
  // A failed rename removes the part file itself. It stays registered until then, so that an
  // ending signal before the rename still clears it.
  Status replaced = replace_with(part, target);
  unregister_part(part_text);
  return replaced;
}

// There is no part file to fall back on here: a failure midway leaves in the target whatever was
// already written.
Status write_in_place(const std::filesystem::path& target, std::span<const std::byte> data) {
  Result<part_file::Handle> h = part_file::open_in_place(target);
  if (!h) return std::move(h).take_error();
  int err = part_file::write_all(*h, data);
  if (const int closed = part_file::close(*h); closed != 0 && err == 0) err = closed;
  if (err != 0) return fail(part_file::error_text(err));
  return {};
}

}  // namespace melvark::platform
