// A spilled sound's file on Linux (spill_file.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "melvark-core/platform/replace.h"
#include "melvark-core/platform/spill_file.h"

namespace melvark::platform::spill_file {

Result<int> create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  // Registered only once the open has succeeded: a name that was already taken belongs to someone
  // else, and must not join the part files that get removed.
  register_part(path);
  return fd;
}

void remove(int fd, const std::string& path) {
  ::close(fd);
  ::unlink(path.c_str());
  // Taken off last, so that the path stays registered until the file is gone.
  unregister_part(path);
}

int write_at(int fd, const char* bytes, std::size_t n, std::size_t offset) {
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, bytes, n, static_cast<off_t>(offset));
    if (done < 0) {
      // Nothing was transferred and no position has moved, so the same request is simply made
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += done;
    n -= static_cast<std::size_t>(done);
    offset += static_cast<std::size_t>(done);
  }
  return 0;
}

int read_at(int fd, char* bytes, std::size_t n, std::size_t offset) {
  while (n > 0) {
    const ssize_t done = ::pread(fd, bytes, n, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // pread gives 0 at the end of the file; without this the loop would never end, since `n` would
    // stop shrinking.
    if (done == 0) return EIO;
    bytes += done;
    n -= static_cast<std::size_t>(done);
    offset += static_cast<std::size_t>(done);
  }
  return 0;
}

int cut(int fd, std::size_t bytes) {
  return ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
}

// Code 0 would read as success, so it gets the text of an I/O error.
std::string error_text(int code) { return std::strerror(code ? code : EIO); }

bool no_room(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

}  // namespace melvark::platform::spill_file
