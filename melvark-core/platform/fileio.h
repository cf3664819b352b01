// Reading whole files and checking text for UTF-8, shared by every reader of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

// A C stream on the file named by UTF-8 text or a path, opened as fopen opens it ("rb", "wb",
// "w+b", "ab"); null with errno set when it cannot be opened. On Windows the name reaches the
// system as UTF-16 (fopen would take it in the ANSI code page) and others may delete the file
// while it is open, so that Ctrl+C can remove a part file being written.
std::FILE* open_stream(const std::string& path, const char* mode);
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

// The whole file. Errors carry the system's text alone (callers add the path); a folder is
// refused with the text for EISDIR, since it opens as a stream on Linux but reads as nothing.
Result<std::string> read_file(const std::string& path);
Result<std::vector<uint8_t>> read_file_bytes(const std::string& path);

// The whole file when it is a regular file (links followed) of at most `max_bytes`; a device,
// a FIFO or a folder would block or never end, so it is refused before a byte is read: "not a
// regular file", "larger than {} MB" (whole MB) or the system's text. Callers add the path.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);
Result<std::vector<uint8_t>> read_regular_file_bytes(const std::string& path,
                                                     std::size_t max_bytes);

// A regular file mapped read-only, for readers that walk a large file from front to back:
// `release_before` gives the pages already read back to the system, so a pass over a file of
// any length keeps only the stretch being read. Opening refuses what is not a regular file
// ("not a regular file", or the system's text; callers add the path).
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        released_(std::exchange(other.released_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      released_ = std::exchange(other.released_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { unmap(); }

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // The bytes before `offset` will not be read again (reading them anyway reads the file anew).
  void release_before(std::size_t offset);

 private:
  MappedFile() = default;
  // Gives the view back to the system (the one call of each system's own).
  void unmap() noexcept;
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

}  // namespace melvark
