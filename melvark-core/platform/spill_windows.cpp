// A spilled sound's file on Windows (spill_file.h).
#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "melvark-core/platform/replace.h"
#include "melvark-core/platform/spill_file.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform::spill_file {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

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

Result<int> create(const std::string& path) {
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
  return fd;
}

void remove(int fd, const std::string& path) {
  ::_close(fd);  // deletes the file (delete on close)
  unregister_part(path);
}

int write_at(int fd, const char* bytes, std::size_t n, std::size_t offset) {
  return transfer(fd, const_cast<char*>(bytes), n, offset, true);
}

int read_at(int fd, char* bytes, std::size_t n, std::size_t offset) {
  return transfer(fd, bytes, n, offset, false);
}

int cut(int fd, std::size_t bytes) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
  if (::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) return 0;
  return static_cast<int>(::GetLastError());
}

std::string error_text(int code) {
  return platform::error_text(code ? static_cast<DWORD>(code) : ERROR_WRITE_FAULT);
}

bool no_room(int code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_FILE_TOO_LARGE;
}

}  // namespace melvark::platform::spill_file
