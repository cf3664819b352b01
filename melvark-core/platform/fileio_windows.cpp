/*
 * Opens files through CreateFileW with sharing that lets others read, write, rename or delete them
 * meanwhile, and hands them on in three forms: a C stream, a read-only mapping, or a raw handle
 * read in pieces. The mapping and the raw handle share one opening step and one check of the
 * file's kind, while streams translate their mode string themselves. Failures carry the system's
 * text, except for streams, which return null and report through errno as fopen does.
 */
#include "melvark-core/platform/fileio.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "melvark-core/platform/fileio_system.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark {
namespace {

using platform::last_error_text;

// Sole owner of a system handle, closed on every way out of a scope. Copying is deleted because
// two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Opened for reading with others free to read, write or delete; folders open too (backup
// semantics), so that they can be told apart and refused with the same text as on Linux.
HANDLE open_for_reading(const std::string& path) {
  return ::CreateFileW(platform::system_path(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                       nullptr);
}

// "" for a regular file, else why it is refused (a folder, a device, a pipe).
std::string kind_refused(HANDLE h, bool regular_only) {
  BY_HANDLE_FILE_INFORMATION info{};
  // When this query fails, as it can for a pipe, the handle is not taken for a folder and the type
  // check below decides.
  if (::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::strerror(EISDIR);
  }
  if (regular_only && ::GetFileType(h) != FILE_TYPE_DISK) return "not a regular file";
  return "";
}

}  // namespace

// The first letter of the mode picks access and disposition, and a '+' anywhere adds the other
// direction: "r+b" reads and writes an existing file, "w" creates or empties one. An empty mode
// counts as 'r'.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  const std::string_view m = mode;
  const bool plus = m.find('+') != std::string_view::npos;
  DWORD access = 0, disposition = 0;
  int flags = _O_BINARY;
  switch (m.empty() ? 'r' : m[0]) {
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      flags |= plus ? _O_RDWR : _O_WRONLY;
      break;
    case 'a':
      // Append access without general write access makes the system put each write at the current
      // end of the file, even when another process has extended it since.
      access = FILE_APPEND_DATA | (plus ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      flags |= _O_APPEND | (plus ? _O_RDWR : _O_WRONLY);
      break;
    default:
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags |= plus ? _O_RDWR : _O_RDONLY;
      break;
  }
  HANDLE h = ::CreateFileW(platform::system_path(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW leaves errno alone, so the common errors are translated for callers that expect
  // fopen's behaviour; the rest become EIO.
  if (h == INVALID_HANDLE_VALUE) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
      case ERROR_DISK_FULL:
        errno = ENOSPC;
        break;
      default:
        errno = EIO;
        break;
    }
    return nullptr;
  }
  // Ownership moves up a layer with each success: the descriptor takes over the handle, then the
  // stream takes over the descriptor. So a failure here closes the handle, and one in _fdopen
  // closes the descriptor, which closes the handle with it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* stream = ::_fdopen(fd, mode);
  if (stream == nullptr) ::_close(fd);
  return stream;
}

std::FILE* open_stream(const std::string& path, const char* mode) {
  return open_stream(platform::path_of(path), mode);
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  Handle file(open_for_reading(path));
  if (!file.ok()) return fail(last_error_text());
  if (std::string refused = kind_refused(file.get(), true); !refused.empty()) return fail(refused);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return fail(last_error_text());
  MappedFile mapped;
  mapped.size_ = static_cast<std::size_t>(size.QuadPart);
  if (mapped.size_ == 0) return mapped;  // an empty file cannot be mapped
  // The view keeps the file open; both handles can go once it is made.
  Handle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  // CreateFileMappingW reports failure as null and not as INVALID_HANDLE_VALUE, so ok() would miss
  // it.
  if (mapping.get() == nullptr) return fail(last_error_text());
  const void* at = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (at == nullptr) return fail(last_error_text());
  mapped.data_ = static_cast<const uint8_t*>(at);
  return mapped;
}

void MappedFile::unmap() noexcept {
  if (data_) ::UnmapViewOfFile(data_);
}

namespace platform::reading {

Result<Opened> open(const std::string& path, bool regular_only) {
  // Kept raw since it outlives this function on success; in this namespace Handle means the
  // integer type of fileio_system.h, not the owning class above.
  const HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  if (std::string refused = kind_refused(h, regular_only); !refused.empty()) {
    ::CloseHandle(h);
    return fail(refused);
  }
  Opened opened{reinterpret_cast<Handle>(h), std::nullopt};
  if (LARGE_INTEGER size{}; ::GetFileSizeEx(h, &size)) {
    opened.bytes = static_cast<uint64_t>(size.QuadPart);
  }
  return opened;
}

Result<std::size_t> read(Handle h, char* buffer, std::size_t n) {
  DWORD got = 0;
  // ReadFile counts in 32 bits, so a request is capped at 1 GiB. A bare cast would turn 4 GiB into
  // 0, which callers would take for the end of the file. Larger reads come back short and the
  // caller asks again.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (::ReadFile(reinterpret_cast<HANDLE>(h), buffer, chunk, &got, nullptr)) return std::size_t{got};
  if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};  // a pipe's writer is done
  return fail(last_error_text());
}

void close(Handle h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }

// The pages read are taken out of the working set; the system drops clean file pages as it
// needs the memory.
std::size_t page_bytes() { return 4096; }

void give_back(const uint8_t* at, std::size_t bytes) {
  ::VirtualUnlock(const_cast<uint8_t*>(at), bytes);
}

}  // namespace platform::reading

}  // namespace melvark
