// A spilled sound's file on Windows (spill_file.h).
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

// Under Wine every WriteFile is a round trip to its server besides the write itself, and a render
// appends one block at a time: the appends that follow one another wait here, up to a quarter of
// a megabyte, and go to the file in one write. Reads see them (from here), and a failed write
// keeps them, so that what was appended before the failure can still be read back.
constexpr std::size_t kBehind = std::size_t{1} << 18;

struct Behind {
  std::size_t offset = 0;  // where `bytes` belong in the file
  std::vector<char> bytes;
};

// Each spill's file is used by one thread at a time; the lock guards the table alone.
std::mutex table_lock;
std::map<int, std::unique_ptr<Behind>> table;

Behind* behind_of(int fd) {
  const std::lock_guard lock(table_lock);
  const auto it = table.find(fd);
  return it == table.end() ? nullptr : it->second.get();
}

// What waits goes to the file; kept on a failure.
int flush(int fd, Behind& b) {
  if (b.bytes.empty()) return 0;
  if (int err = transfer(fd, b.bytes.data(), b.bytes.size(), b.offset, true)) return err;
  b.bytes.clear();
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
  {
    auto b = std::make_unique<Behind>();
    b->bytes.reserve(kBehind);
    const std::lock_guard lock(table_lock);
    table[fd] = std::move(b);
  }
  register_part(path);
  return fd;
}

void remove(int fd, const std::string& path) {
  {
    const std::lock_guard lock(table_lock);
    table.erase(fd);
  }
  ::_close(fd);  // deletes the file (delete on close)
  unregister_part(path);
}

int write_at(int fd, const char* bytes, std::size_t n, std::size_t offset) {
  Behind* b = behind_of(fd);
  if (b == nullptr) return transfer(fd, const_cast<char*>(bytes), n, offset, true);
  if (!b->bytes.empty() && offset == b->offset + b->bytes.size() &&
      b->bytes.size() + n <= kBehind) {
    b->bytes.insert(b->bytes.end(), bytes, bytes + n);
    return 0;
  }
  // Anything else first lets what waits reach the file, so that writes land in their order.
  if (int err = flush(fd, *b)) return err;
  if (n >= kBehind) return transfer(fd, const_cast<char*>(bytes), n, offset, true);
  b->offset = offset;
  b->bytes.assign(bytes, bytes + n);
  return 0;
}

int read_at(int fd, char* bytes, std::size_t n, std::size_t offset) {
  const Behind* b = behind_of(fd);
  if (b == nullptr || b->bytes.empty()) return transfer(fd, bytes, n, offset, false);
  // What waits lies over the file's bytes there (or past its end): the rest comes from the file.
  const std::size_t waits_end = b->offset + b->bytes.size();
  const std::size_t end = offset + n;
  if (offset < b->offset) {
    const std::size_t upto = std::min(end, b->offset);
    if (int err = transfer(fd, bytes, upto - offset, offset, false)) return err;
  }
  if (end > b->offset && offset < waits_end) {
    const std::size_t from = std::max(offset, b->offset);
    const std::size_t to = std::min(end, waits_end);
    std::memcpy(bytes + (from - offset), b->bytes.data() + (from - b->offset), to - from);
  }
  if (end > waits_end) {
    const std::size_t from = std::max(offset, waits_end);
    return transfer(fd, bytes + (from - offset), end - from, from, false);
  }
  return 0;
}

int cut(int fd, std::size_t bytes) {
  if (Behind* b = behind_of(fd)) {
    if (int err = flush(fd, *b)) return err;
  }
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
