/*
 * Answers questions about paths and claims file names through Linux system calls. The network test
 * asks for the file system's magic number, climbing towards the root until a folder answers. The
 * functions that claim a name leave the decision to the kernel in a single call, so there is no
 * gap between looking and making. `HeldFile` and `held_elsewhere` work as a pair: one keeps an
 * flock on its descriptor, the other tries for the same lock and reads a refusal as held.
 */
#include "melvark/platform/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace melvark::platform {
namespace {

// Superblock magic numbers from linux/magic.h and the CIFS/SMB client's own headers.
constexpr unsigned long kNfs = 0x6969;
constexpr unsigned long kSmb = 0x517B;
constexpr unsigned long kCifs = 0xFF534D42;
constexpr unsigned long kSmb2 = 0xFE534D42;

}  // namespace

bool on_network_file_system(const std::string& path) {
  std::string probe = path;
  while (!probe.empty()) {
    struct statfs info {};
    if (::statfs(probe.c_str(), &info) == 0) {
      // `f_type` is signed on some machines, where 0xFF534D42 would be widened with leading ones
      // and match nothing; the mask keeps the low 32 bits.
      const auto magic = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
      return magic == kNfs || magic == kSmb || magic == kCifs || magic == kSmb2;
    }
    // Up one folder: "/a/b/c.jpg" -> "/a/b" -> "/a" -> "/".
    const std::size_t slash = probe.find_last_of('/');
    // A relative path ends here: "a/b.jpg", then "a", then no folder left to ask.
    if (slash == std::string::npos) return false;
    const std::string up = slash == 0 ? "/" : probe.substr(0, slash);
    if (up == probe) return false;
    probe = up;
  }
  return false;
}

Status rename_no_replace(const std::string& from, const std::string& to) {
  const auto system_text = [](int code) { return std::generic_category().message(code); };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int code = errno;
  // EINVAL: the file system has no such rename (some network and FUSE ones); ENOSYS: old kernel.
  if (code != EINVAL && code != ENOSYS) return fail(system_text(code));
  // A hard link also fails when `to` exists, so the fallback replaces nothing either.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(system_text(errno));
  ::unlink(from.c_str());
  return {};
}

Result<bool> create_new(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int code = errno;
    // A taken name is an answer, not an error.
    if (code == EEXIST) return false;
    return fail(std::generic_category().message(code));
  }
  ::close(fd);
  return true;
}

}  // namespace melvark::platform

namespace melvark::platform {

Result<HeldFile> HeldFile::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::generic_category().message(errno));
  // A new file nobody else has opened: the lock is granted at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before the clean-up, since close and unlink may change errno.
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::generic_category().message(code));
  }
  return HeldFile(fd);
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool held_elsewhere(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // An flock belongs to one opening of the file, so this fresh descriptor is refused even when
    // the holder is in this process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
    } else {
      held = errno == EWOULDBLOCK;
    }
  }
  ::close(fd);
  return held;
}

}  // namespace melvark::platform
