// Sound kept on disk instead of in memory: 32-bit stereo frames, interleaved, in a part file
// of our own, written once as a render makes them, then read back and rewritten in place by the
// stages that level it, and removed when the object goes. A render of any length then holds in
// memory only what its stages work on; the file costs 8 bytes a frame of disk space.
//
// Lifecycle: create, append (the render), read / write (the passes over it), destruction.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/result.h"

namespace melvark::platform {

class SpilledSound {
 public:
  // Creates `path` exclusively (an existing file or link there makes it fail) with mode 0600,
  // registered so that SIGINT, SIGTERM and SIGHUP remove it. Errors are the system's text alone.
  static Result<SpilledSound> create(const std::string& path);

  SpilledSound(SpilledSound&& other) noexcept;
  SpilledSound& operator=(SpilledSound&& other) noexcept;
  SpilledSound(const SpilledSound&) = delete;
  SpilledSound& operator=(const SpilledSound&) = delete;
  ~SpilledSound();

  std::size_t frames() const { return frames_; }
  const std::string& path() const { return path_; }

  // Adds frames at the end, both channels alike.
  void append(std::span<const float> left, std::span<const float> right);
  // Frames [first, first + left.size()) into both spans (of one length); silence past the end.
  // False, with silence, when the file cannot be read.
  bool read(std::size_t first, std::span<float> left, std::span<float> right);
  // Overwrites frames from `first` on, both spans of one length; what lies past the end is
  // dropped.
  void write(std::size_t first, std::span<const float> left, std::span<const float> right);
  // Drops the frames from `frames` on.
  void cut(std::size_t frames);

  // The first read or write that failed, with the system's text; after it, writes and appends
  // do nothing (what was written before can still be read). `full` says whether the disk (or a
  // file-size limit) had no more room.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool full() const { return full_; }

  // The sound went back to memory: the file is removed now, and the spill holds nothing.
  void abandon();
  bool abandoned() const { return abandoned_; }

 private:
  SpilledSound(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void failed(int err);
  void release();

  int fd_ = -1;
  std::string path_;
  std::size_t frames_ = 0;
  std::vector<float> interleaved_;
  std::string error_;
  bool full_ = false;
  bool abandoned_ = false;
};

}  // namespace melvark::platform
