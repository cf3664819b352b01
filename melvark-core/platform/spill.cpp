#include "melvark-core/platform/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "melvark-core/platform/replace.h"

namespace melvark::platform {

namespace {
constexpr std::size_t kFrameBytes = 2 * sizeof(float);
}  // namespace

Result<SpilledSound> SpilledSound::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  register_part(path);
  return SpilledSound(fd, path);
}

SpilledSound::SpilledSound(SpilledSound&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      frames_(other.frames_),
      interleaved_(std::move(other.interleaved_)),
      error_(std::move(other.error_)),
      full_(other.full_),
      abandoned_(other.abandoned_) {}

SpilledSound& SpilledSound::operator=(SpilledSound&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    frames_ = other.frames_;
    interleaved_ = std::move(other.interleaved_);
    error_ = std::move(other.error_);
    full_ = other.full_;
    abandoned_ = other.abandoned_;
  }
  return *this;
}

SpilledSound::~SpilledSound() { release(); }

void SpilledSound::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  unregister_part(path_);
  fd_ = -1;
}

void SpilledSound::abandon() {
  release();
  frames_ = 0;
  abandoned_ = true;
}

void SpilledSound::failed(int err) {
  if (!error_.empty()) return;
  error_ = std::strerror(err ? err : EIO);
  full_ = err == ENOSPC || err == EDQUOT || err == EFBIG;
}

namespace {

// The whole of `bytes` at `offset`, through interruptions and short transfers; the errno of a
// failure, EIO for a read that meets the end of the file.
int write_all(int fd, const char* bytes, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, bytes, n, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += done;
    n -= static_cast<std::size_t>(done);
    offset += done;
  }
  return 0;
}

int read_all(int fd, char* bytes, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t done = ::pread(fd, bytes, n, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (done == 0) return EIO;
    bytes += done;
    n -= static_cast<std::size_t>(done);
    offset += done;
  }
  return 0;
}

}  // namespace

void SpilledSound::write(std::size_t first, std::span<const float> left,
                         std::span<const float> right) {
  assert(left.size() == right.size());
  if (!ok() || first >= frames_) return;
  const std::size_t n = std::min(left.size(), frames_ - first);
  interleaved_.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    interleaved_[2 * i] = left[i];
    interleaved_[2 * i + 1] = right[i];
  }
  if (int err = write_all(fd_, reinterpret_cast<const char*>(interleaved_.data()), n * kFrameBytes,
                          static_cast<off_t>(first * kFrameBytes))) {
    failed(err);
  }
}

void SpilledSound::append(std::span<const float> left, std::span<const float> right) {
  assert(left.size() == right.size());
  if (!ok()) return;
  const std::size_t at = frames_;
  frames_ += left.size();
  write(at, left, right);
  if (!ok()) frames_ = at;
}

bool SpilledSound::read(std::size_t first, std::span<float> left, std::span<float> right) {
  assert(left.size() == right.size());
  const std::size_t n = first < frames_ ? std::min(left.size(), frames_ - first) : 0;
  bool whole = true;
  if (n > 0) {
    interleaved_.resize(2 * n);
    if (int err = read_all(fd_, reinterpret_cast<char*>(interleaved_.data()), n * kFrameBytes,
                           static_cast<off_t>(first * kFrameBytes))) {
      failed(err);
      whole = false;
      std::fill(interleaved_.begin(), interleaved_.end(), 0.0f);
    }
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = interleaved_[2 * i];
      right[i] = interleaved_[2 * i + 1];
    }
  }
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(n), left.end(), 0.0f);
  std::fill(right.begin() + static_cast<std::ptrdiff_t>(n), right.end(), 0.0f);
  return whole;
}

void SpilledSound::cut(std::size_t frames) {
  if (frames >= frames_) return;
  frames_ = frames;
  if (ok() && ::ftruncate(fd_, static_cast<off_t>(frames * kFrameBytes)) != 0) failed(errno);
}

}  // namespace melvark::platform
