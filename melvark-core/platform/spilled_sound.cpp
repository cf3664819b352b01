// SpilledSound's frames and errors, the same on every system; the file itself is spill_file's.
#include <algorithm>
#include <cassert>
#include <utility>

#include "melvark-core/platform/spill.h"
#include "melvark-core/platform/spill_file.h"

namespace melvark::platform {

namespace {
// One left and one right float, 8 bytes: frame 100 starts at byte 800.
constexpr std::size_t kFrameBytes = 2 * sizeof(float);
}  // namespace

Result<SpilledSound> SpilledSound::create(const std::string& path) {
  Result<int> fd = spill_file::create(path);
  if (!fd) return std::move(fd).take_error();
  return SpilledSound(*fd, path);
}

// The descriptor is the ownership: leaving -1 behind makes the other object's release() do
// nothing, so the file is removed once.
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
    // Our own file goes first, while `fd_` and `path_` still name it.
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

// Safe to repeat: after abandon() the destructor finds -1 and returns.
void SpilledSound::release() {
  if (fd_ < 0) return;
  spill_file::remove(fd_, path_);
  fd_ = -1;
}

void SpilledSound::abandon() {
  release();
  // With no frames left, read() gives silence, and write() and cut() return before they reach the
  // closed descriptor.
  frames_ = 0;
  abandoned_ = true;
}

void SpilledSound::failed(int err) {
  // The first failure is kept, as later ones may only follow from it.
  if (!error_.empty()) return;
  error_ = spill_file::error_text(err);
  full_ = spill_file::no_room(err);
}

void SpilledSound::write(std::size_t first, std::span<const float> left,
                         std::span<const float> right) {
  assert(left.size() == right.size());
  if (!ok() || first >= frames_) return;
  // With 1000 frames held, 256 frames written at 900 keep their first 100.
  const std::size_t n = std::min(left.size(), frames_ - first);
  interleaved_.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    interleaved_[2 * i] = left[i];
    interleaved_[2 * i + 1] = right[i];
  }
  if (int err = spill_file::write_at(fd_, reinterpret_cast<const char*>(interleaved_.data()),
                                     n * kFrameBytes, first * kFrameBytes)) {
    failed(err);
  }
}

void SpilledSound::append(std::span<const float> left, std::span<const float> right) {
  assert(left.size() == right.size());
  if (!ok()) return;
  const std::size_t at = frames_;
  // The count grows before the write because write() drops whatever lies past `frames_`; a failure
  // puts it back, so a block written in part is never counted.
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
    // Tried even after an earlier error, but a failure here also stops later writes through
    // failed().
    if (int err = spill_file::read_at(fd_, reinterpret_cast<char*>(interleaved_.data()),
                                      n * kFrameBytes, first * kFrameBytes)) {
      failed(err);
      whole = false;
      // A failed read may have filled part of the buffer, so all of it is silenced.
      std::fill(interleaved_.begin(), interleaved_.end(), 0.0f);
    }
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = interleaved_[2 * i];
      right[i] = interleaved_[2 * i + 1];
    }
  }
  // Past the end `n` is 0 and these fill both spans whole.
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(n), left.end(), 0.0f);
  std::fill(right.begin() + static_cast<std::ptrdiff_t>(n), right.end(), 0.0f);
  return whole;
}

void SpilledSound::cut(std::size_t frames) {
  if (frames >= frames_) return;
  // Shortened even after an error, when the file itself is left as it is: reads go by this count.
  frames_ = frames;
  if (!ok()) return;
  if (int err = spill_file::cut(fd_, frames * kFrameBytes)) failed(err);
}

}  // namespace melvark::platform
