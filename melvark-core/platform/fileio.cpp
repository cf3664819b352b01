/*
 * Supplies the POSIX calls beneath the shared file readers and MappedFile. The reading functions
 * work in sequence: open checks the file's type and reports a size where one is known, read is
 * repeated until it returns 0, and close ends the use of the handle. MappedFile::open maps a whole
 * file instead and needs no descriptor afterwards; give_back drops pages of that view while it
 * stays mapped.
 */
#include "melvark-core/platform/fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "melvark-core/platform/fileio_system.h"

namespace melvark {

std::FILE* open_stream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
namespace platform::reading {

Result<Opened> open(const std::string& path, bool regular_only) {
  // Opened without waiting when only a regular file will do, so that a FIFO without a writer
  // cannot stall the open itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  // Saved here because later calls, such as close, may change errno.
  const int stat_error = errno;
  const auto refuse = [fd](const char* why) {
    ::close(fd);
    return fail(why);
  };
  // Without `regular_only` a failed fstat is tolerated, and the file is read with no known size.
  if (!stated && regular_only) return refuse(std::strerror(stat_error));
  if (stated && S_ISDIR(info.st_mode)) return refuse(std::strerror(EISDIR));
  if (regular_only && !S_ISREG(info.st_mode)) return refuse("not a regular file");
  Opened opened{fd, std::nullopt};
  // Only a regular file's size describes its content; for a pipe or device `bytes` stays empty.
  if (stated && S_ISREG(info.st_mode)) opened.bytes = static_cast<uint64_t>(info.st_size);
  return opened;
}

Result<std::size_t> read(Handle h, char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(h), buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that interrupts the read before any data arrives only repeats it.
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

void close(Handle h) { ::close(static_cast<int>(h)); }

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

void give_back(const uint8_t* at, std::size_t bytes) {
  ::madvise(const_cast<uint8_t*>(at), bytes, MADV_DONTNEED);
}

}  // namespace platform::reading

Result<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  const int stat_error = errno;
  MappedFile file;
  if (!stated || !S_ISREG(info.st_mode)) {
    ::close(fd);
    if (!stated) return fail(std::strerror(stat_error));
    return fail(S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  file.size_ = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of 0, so an empty file keeps a null pointer and yields an empty span.
  if (file.size_ > 0) {
    void* at = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int map_error = errno;
    ::close(fd);
    // `data_` is still null here, so the destructor of `file` unmaps nothing although `size_` is
    // set.
    if (at == MAP_FAILED) return fail(std::strerror(map_error));
    file.data_ = static_cast<const uint8_t*>(at);
    ::madvise(at, file.size_, MADV_SEQUENTIAL);
  } else {
    ::close(fd);
  }
  return file;
}

void MappedFile::unmap() noexcept {
  // The fields keep their old values, so the caller must overwrite them or be destroying the
  // object.
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace melvark
