// What each system's file reading (fileio.cpp on Linux, fileio_windows.cpp on Windows) gives
// fileio_shared.cpp, which reads whole files the same way on both: a file opened, read from
// front to back in pieces, closed; and a mapped file's pages given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "melvark-core/result.h"

namespace melvark::platform::reading {

// A file open for reading: a descriptor on Linux, a handle on Windows.
using Handle = std::intptr_t;

struct Opened {
  Handle handle;
  std::optional<uint64_t> bytes;  // the file's size, when the system knows it
};

// Opens `path` to be read, without waiting for a writer when `regular_only`. A folder is refused
// with the text for EISDIR; when `regular_only`, what is not a regular file with "not a regular
// file"; a failure with the system's text.
Result<Opened> open(const std::string& path, bool regular_only);
// Up to `n` bytes into `buffer`: how many (0 at the end of the file), or the system's text.
Result<std::size_t> read(Handle h, char* buffer, std::size_t n);
void close(Handle h);

// The size of a page of memory, and the mapped pages [at, at + bytes) given back to the system.
std::size_t page_bytes();
void give_back(const uint8_t* at, std::size_t bytes);

}  // namespace melvark::platform::reading
