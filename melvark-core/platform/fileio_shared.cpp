// Reading whole files, the same on every system (fileio.h); the system's own calls are in
// fileio.cpp and fileio_windows.cpp (fileio_system.h).
#include <algorithm>
#include <utility>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/fileio_system.h"

namespace melvark {
namespace {

namespace reading = platform::reading;

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

class Closing {
 public:
  explicit Closing(reading::Handle h) : h_(h) {}
  ~Closing() { reading::close(h_); }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  reading::Handle h_;
};

template <typename Bytes>
Result<Bytes> read_into(const std::string& path, std::size_t max_bytes, bool regular_only) {
  Result<reading::Opened> opened = reading::open(path, regular_only);
  if (!opened) return std::move(opened).take_error();
  const Closing closing(opened->handle);
  const auto too_large = [&] {
    return fail("larger than {} MB", max_bytes / (std::size_t{1} << 20));
  };
  Bytes bytes;
  if (opened->bytes) {
    if (*opened->bytes > max_bytes) return too_large();
    bytes.reserve(static_cast<std::size_t>(*opened->bytes));
  }
  char buffer[65536];
  for (;;) {
    Result<std::size_t> got = reading::read(opened->handle, buffer, sizeof buffer);
    if (!got) return std::move(got).take_error();
    if (*got == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (*got > max_bytes - bytes.size()) return too_large();
    bytes.insert(bytes.end(), buffer, buffer + *got);
  }
  return bytes;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  return read_into<std::string>(path, kNoLimit, false);
}
Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
  return read_into<std::vector<uint8_t>>(path, kNoLimit, false);
}
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  return read_into<std::string>(path, max_bytes, true);
}
Result<std::vector<uint8_t>> read_regular_file_bytes(const std::string& path,
                                                     std::size_t max_bytes) {
  return read_into<std::vector<uint8_t>>(path, max_bytes, true);
}

void MappedFile::release_before(std::size_t offset) {
  // Whole pages only, and only in steps worth a system call.
  const std::size_t page = reading::page_bytes();
  const std::size_t end = std::min(offset, size_) / page * page;
  if (data_ == nullptr || end < released_ + (std::size_t{1} << 20)) return;
  reading::give_back(data_ + released_, end - released_);
  released_ = end;
}

}  // namespace melvark
