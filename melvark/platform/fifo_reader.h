// An output that is a FIFO: opening it for writing blocks until a program reads it, for good if
// none ever does, and without a word. `wait_for_reader` waits without blocking instead, looking
// again every 50 ms, and calls `waiting` once when no reader has come within `tell_after`, so the
// user knows what the command waits for (Ctrl+C still ends it, as it ends any command).
//
// The returned hold keeps the FIFO open for writing until it is dropped: the writer opens the
// path itself meanwhile (a reader is there, so that open returns at once), and only then may the
// hold go, since a reader sees the end of its input when the last writer closes. For a path that
// is no FIFO (a file, a device, nothing yet) it returns at once, holding nothing. Windows has no
// such files: it always returns at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace melvark::platform {

class FifoHold {
 public:
  FifoHold() = default;
  explicit FifoHold(int fd) : fd_(fd) {}
  FifoHold(FifoHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FifoHold& operator=(FifoHold&& other) noexcept;
  FifoHold(const FifoHold&) = delete;
  FifoHold& operator=(const FifoHold&) = delete;
  ~FifoHold();
  bool holds() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

FifoHold wait_for_reader(const std::string& path, std::chrono::milliseconds tell_after,
                         const std::function<void()>& waiting);

}  // namespace melvark::platform
