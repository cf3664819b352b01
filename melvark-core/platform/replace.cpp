#include "melvark-core/platform/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace melvark::platform {

std::string part_path(const std::string& target) {
  static std::atomic<uint64_t> next{0};
  return fmt::format("{}.{}-{}.part", target, ::getpid(), next.fetch_add(1));
}

Status write_replacing(const std::filesystem::path& target, const std::filesystem::path& part,
                       std::span<const std::byte> data, PartFile how) {
  const bool exclusive = how == PartFile::kExclusive;
  // O_EXCL | O_NOFOLLOW: never write through a file or link that someone else put there; a
  // second writer with the same name simply loses the race.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  const int fd = ::open(part.c_str(), flags, exclusive ? 0600 : 0666);
  if (fd < 0) return fail(std::strerror(errno));  // not ours: nothing to remove
  int err = 0;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      err = put < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  // close can report a failed write of its own (on network file systems, say).
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return fail(std::strerror(err));
  }
  return replace_with(part, target);
}

Status replace_with(const std::filesystem::path& part, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return fail(ec.message());
  }
  return {};
}

}  // namespace melvark::platform
