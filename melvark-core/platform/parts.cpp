// The part files' names and what follows from them, the same on every system (replace.h); the
// system's own calls stay in replace.cpp and replace_windows.cpp.
#include <cstdint>

#include "melvark-core/platform/replace.h"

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

std::string part_stem(const std::string& name) {
  if (name.size() <= kLongestPartStem) return name;
  std::size_t cut = kLongestPartStem;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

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
  return !shared || link_owner == follower || link_owner == folder_owner;
}

OutputPlace prepare_output(const std::string& path) {
  OutputPlace place = place_output(path);
  if (!place.in_place && place.refused.empty()) remove_stale_parts(place.target);
  return place;
}

}  // namespace melvark::platform
