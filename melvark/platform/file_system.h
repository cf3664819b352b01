// What kind of file system a path lies on, and renaming without replacing.
#pragma once

#include <string>

#include "melvark-core/result.h"

namespace melvark::platform {

// True when `path` lies on a network file system (NFS, CIFS/SMB). A path that does not exist
// (yet) is judged by the nearest folder above it that does; when nothing can be asked, the
// answer is false, and opening the file reports the real trouble.
bool on_network_file_system(const std::string& path);

// Renames `from` to `to` only when nothing is at `to`, in one step: another program's file
// that appears there meanwhile is never replaced. Errors are the system's text alone ("File
// exists" when `to` is taken). Where the file system cannot refuse in the rename itself, a hard
// link and an unlink do the same.
Status rename_no_replace(const std::string& from, const std::string& to);

}  // namespace melvark::platform

namespace melvark::platform {

// Creates `path` as an empty file only when nothing is there, in one step (O_CREAT|O_EXCL, no
// link followed): true when this call made it, false when the name is taken. Two writers racing
// for one name never both get it. Errors are the system's text alone.
Result<bool> create_new(const std::string& path);

}  // namespace melvark::platform

namespace melvark::platform {

// A file that a running maker holds: created new (nothing followed, nothing replaced) and kept
// under an exclusive advisory lock (flock) until this object goes. The lock ends with the
// process however it ends, so another process can tell a part file whose maker still runs from
// one left behind by a run that was killed (`held_elsewhere`).
class HeldFile {
 public:
  // Creates `path`; the system's text when that fails ("File exists" when the name is taken).
  static Result<HeldFile> create(const std::string& path);
  HeldFile(HeldFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldFile& operator=(HeldFile&&) = delete;
  HeldFile(const HeldFile&) = delete;
  ~HeldFile();

 private:
  explicit HeldFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when `path` is a regular file that someone holds (another `HeldFile`, in this process or
// another). A file that cannot be opened, or is no regular file, is not held.
bool held_elsewhere(const std::string& path);

}  // namespace melvark::platform
