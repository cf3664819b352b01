#include "melvark-core/platform/spill.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

#include "melvark-core/platform/replace.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {
namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Result<SpilledSound> SpilledSound::create(const std::string& path) {
  // Deleted by the system when the last handle goes, so even a process that is killed outright
  // leaves none behind; delete sharing lets Ctrl+C's handler remove it at once.
  HANDLE h = ::CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail("cannot hold the file open");
  }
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
  ::_close(fd_);  // deletes the file (delete on close)
  unregister_part(path_);
  fd_ = -1;
}

void SpilledSound::abandon() {
  release();
  frames_ = 0;
  abandoned_ = true;
}

// `err` is a system error code here.
void SpilledSound::failed(int err) {
  if (!error_.empty()) return;
  const DWORD code = err ? static_cast<DWORD>(err) : ERROR_WRITE_FAULT;
  error_ = error_text(code);
  full_ = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_FILE_TOO_LARGE;
}

namespace {

// The whole of `bytes` at `offset`; the system error code of a failure, ERROR_HANDLE_EOF for a
// read that meets the end of the file.
int transfer(int fd, char* bytes, std::size_t n, std::size_t offset, bool writing) {
  while (n > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD done = 0;
    const BOOL ok = writing ? ::WriteFile(handle_of(fd), bytes, chunk, &done, &at)
                            : ::ReadFile(handle_of(fd), bytes, chunk, &done, &at);
    if (!ok) return static_cast<int>(::GetLastError());
    if (done == 0) return ERROR_HANDLE_EOF;
    bytes += done;
    n -= done;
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
  if (int err = transfer(fd_, reinterpret_cast<char*>(interleaved_.data()), n * kFrameBytes,
                         first * kFrameBytes, true)) {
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
    if (int err = transfer(fd_, reinterpret_cast<char*>(interleaved_.data()), n * kFrameBytes,
                           first * kFrameBytes, false)) {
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
  if (!ok()) return;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(frames * kFrameBytes);
  if (!::SetFileInformationByHandle(handle_of(fd_), FileEndOfFileInfo, &end, sizeof end)) {
    failed(static_cast<int>(::GetLastError()));
  }
}

}  // namespace melvark::platform
