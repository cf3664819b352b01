// Replacing a file whole. The new content goes to a part file in the target's folder (the same
// file system, so the rename is atomic) and is renamed over the target: a reader sees the old
// file or the new one, never half of either, and a failed write leaves no part file behind.
// Nothing is synced to the disk: the guarantee is against other processes and failed writes,
// not against a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "melvark-core/result.h"

namespace melvark::platform {

// A part file name beside `target`: "<target>.<pid>-<n>.part", n counting up within the
// process, so neither two processes nor two writes in one process share it. A target name too
// long to take the suffix within the file system's 255 bytes has it cut (`part_stem`).
std::string part_path(const std::string& target);

// The part of a target's file name that its part files begin with: the whole name, or for a
// name longer than kLongestPartStem bytes its first bytes up to a whole UTF-8 character, so
// that "<stem>.<pid>-<n>.part" always fits in 255 bytes.
inline constexpr std::size_t kLongestPartStem = 255 - 36;  // ".<9 digits>-<20 digits>.part"
std::string part_stem(const std::string& name);

// The process id in the name of a part file "<name>.<pid>[-<n>].part" of the target name `name`
// (a stem, as `part_stem` gives it), or 0 for an entry that is not one of its part files.
uint32_t part_owner(std::string_view entry, std::string_view name);

// How a part file is made.
enum class PartFile {
  // Created, or emptied when it exists, with the modes any new file of the user gets (0666 less
  // the umask): for the user's own folders.
  kOrdinary,
  // Created only when nothing is there (a file or link already there makes the write fail, and
  // is left alone) with mode 0600: for folders others can write into, such as the temporary one.
  kExclusive,
};

// Writes `data` to `part`, then renames it over `target`. On failure the part file is removed
// (unless it could not be made at all) and the error is the system's text alone.
Status write_replacing(const std::filesystem::path& target, const std::filesystem::path& part,
                       std::span<const std::byte> data, PartFile how);

// The last step alone, for writers that fill the part file themselves: renames `part` over
// `target`, and removes `part` when that fails. Errors are the system's text alone.
Status replace_with(const std::filesystem::path& part, const std::filesystem::path& target);

// Where an output named `path` goes. A symbolic link is followed to the file it names (which
// may not exist yet), so the link stays a link and that file is replaced beside itself. An
// existing file that is neither regular nor a folder (a FIFO, a device such as /dev/null) is
// written in place: replacing it would put a regular file where the device was. A folder is no
// place for an output: writers refuse it with kFolderText. Nor is a link that
// `may_follow_link` forbids: since the links are followed here and not by the kernel, its rule
// for shared folders is kept here, and writers refuse such a link with `refused`.
struct OutputPlace {
  std::string target;
  bool in_place = false;
  bool folder = false;
  std::string refused;  // why nothing may be written here (kFolderText, a link); empty when it may
};
// In a folder open to all, another user's FIFO (or device) and another user's file are refused
// as such links are: the first would hand the output to whoever reads it, the second cannot be
// replaced.
inline constexpr const char* kFolderText = "it is a folder";
OutputPlace place_output(const std::string& path);

// Where the symbolic links from `path` lead, followed one by one as the system would (at most 40):
// the path at the end (`path` itself when it is no link). A link that `may_follow_link` forbids
// stops the walk there: `target` is that link and `refused_link` is set.
struct Followed {
  std::string target;
  bool refused_link = false;
};
Followed follow_links(const std::string& path);

// The kernel's rule for following a symbolic link (protected_symlinks): in a folder that is
// sticky and writable by anyone (/tmp), only a link owned by the follower or by the folder's
// owner; anywhere else any link. Another user's link there may point at the follower's own
// files, planted for a program to write through.
bool may_follow_link(unsigned folder_mode, unsigned folder_owner, unsigned link_owner,
                     unsigned follower);

// `place_output`, and part files of ours beside the target whose process no longer runs are
// removed (an earlier run killed before it could clean up).
OutputPlace prepare_output(const std::string& path);

// Removes the part files "<stem>.<pid>[-<n>].part" (`part_stem` of its name) beside `target`
// whose process is gone.
void remove_stale_parts(const std::string& target);

// Writes `data` into the existing file `target` directly, without creating or renaming anything.
Status write_in_place(const std::filesystem::path& target, std::span<const std::byte> data);

// Whether `a` and `b` name one file: the same device and inode when both exist, else the same
// absolute path once "." and ".." and links in existing folders are resolved.
bool same_file(const std::string& a, const std::string& b);

// Whether `path` exists and is neither a regular file nor a folder (links followed).
bool is_special_file(const std::string& path);

// Part files being written by this process, so that SIGINT, SIGTERM or SIGHUP can remove them
// before the process ends (the handlers are installed by the first registration, unless the
// signal was already ignored or handled). The first registration also ignores SIGXFSZ, so a
// file-size limit turns into a write error with a message instead of a silent kill. Paths
// longer than the registry holds, or more than it holds at once, are simply not covered.
void register_part(const std::string& part);
void unregister_part(const std::string& part);

}  // namespace melvark::platform
