#include "melvark/platform/fifo_reader.h"

namespace melvark::platform {

// Windows has no FIFOs in its file system (named pipes live apart, under \\.\pipe\), so there is
// never a reader to wait for.
FifoHold& FifoHold::operator=(FifoHold&& other) noexcept {
  fd_ = other.fd_;
  other.fd_ = -1;
  return *this;
}

FifoHold::~FifoHold() = default;

FifoHold wait_for_reader(const std::string&, std::chrono::milliseconds,
                         const std::function<void()>&) {
  return {};
}

}  // namespace melvark::platform
