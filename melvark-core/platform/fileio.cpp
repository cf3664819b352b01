#include "melvark-core/platform/fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace melvark {

std::FILE* open_stream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
namespace {

template <typename Bytes>
Result<Bytes> read_into(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
    return fail(std::strerror(EISDIR));
  }
  Bytes bytes;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (std::ferror(file.get())) return fail(std::strerror(errno ? errno : EIO));
  return bytes;
}

template <typename Bytes>
Result<Bytes> read_regular_into(const std::string& path, std::size_t max_bytes) {
  // Opened without waiting, so that a FIFO without a writer cannot stall the open itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
  if (!file) {
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const auto too_large = [&] {
    return fail("larger than {} MB", max_bytes / (std::size_t{1} << 20));
  };
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    // A file that grows while it is read is held to the same limit.
    if (n > max_bytes - bytes.size()) return too_large();
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (std::ferror(file.get())) return fail(std::strerror(errno ? errno : EIO));
  return bytes;
}

}  // namespace

Result<std::string> read_file(const std::string& path) { return read_into<std::string>(path); }

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  return read_regular_into<std::string>(path, max_bytes);
}

Result<std::vector<uint8_t>> read_regular_file_bytes(const std::string& path,
                                                     std::size_t max_bytes) {
  return read_regular_into<std::vector<uint8_t>>(path, max_bytes);
}

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
  return read_into<std::vector<uint8_t>>(path);
}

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
  if (file.size_ > 0) {
    void* at = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int map_error = errno;
    ::close(fd);
    if (at == MAP_FAILED) return fail(std::strerror(map_error));
    file.data_ = static_cast<const uint8_t*>(at);
    ::madvise(at, file.size_, MADV_SEQUENTIAL);
  } else {
    ::close(fd);
  }
  return file;
}

void MappedFile::unmap() noexcept {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

void MappedFile::release_before(std::size_t offset) {
  // Whole pages only, and only in steps worth a system call.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end = std::min(offset, size_) / page * page;
  if (data_ == nullptr || end < released_ + (std::size_t{1} << 20)) return;
  ::madvise(const_cast<uint8_t*>(data_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace melvark
