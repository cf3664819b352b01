#include "melvark/platform/fifo_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace melvark::platform {

FifoHold& FifoHold::operator=(FifoHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FifoHold::~FifoHold() {
  if (fd_ >= 0) ::close(fd_);
}

FifoHold wait_for_reader(const std::string& path, std::chrono::milliseconds tell_after,
                         const std::function<void()>& waiting) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return {};
  // Often enough that a reader that comes is met at once, seldom enough to cost nothing.
  constexpr auto kLookAgain = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    // Without a reader a non-blocking open for writing fails with ENXIO instead of waiting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return FifoHold(fd);
    if (errno != ENXIO && errno != EINTR) return {};  // the writer's own open will say why
    if (!told && std::chrono::steady_clock::now() - start >= tell_after) {
      told = true;
      if (waiting) waiting();
    }
    std::this_thread::sleep_for(kLookAgain);
  }
}

}  // namespace melvark::platform
