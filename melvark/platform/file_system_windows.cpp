/*
 * Answers the same questions with Win32 calls. Paths pass through `system_path` first, and names
 * are claimed with CREATE_NEW, which fails when something is there. A held file is marked by a
 * lock on one distant byte: `HeldFile::create` takes it and keeps the handle inside a C
 * descriptor, and `held_elsewhere` tries for the same byte through a handle of its own.
 */
#include "melvark/platform/file_system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {
namespace {

// A maker holds its file by a lock on one byte far past any real file's end: Windows' locks bar
// the locked bytes to every other handle, so the file's own bytes stay free for its writer.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// The high half 0x40000000 puts the byte at offset 2^62. The call returns at once when another
// handle has the byte, and the error code then tells that case from others.
bool lock_marker(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// A maker's file stays open while others look at it, so each opening here allows the rest to read,
// write and delete; a narrower sharing mode would make `held_elsewhere` fail to open a held file
// and call it free.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

bool on_network_file_system(const std::string& path) {
  const std::wstring wide = system_path(path);
  // A share is known from its text alone: "\\server\share\a.mid" is remote, while "\\?\C:\a.mid"
  // goes on to the drive test below.
  if (wide.starts_with(L"\\\\?\\UNC\\") || (wide.starts_with(L"\\\\") && !wide.starts_with(L"\\\\?\\"))) {
    return true;
  }
  // The volume the path lies on, found from its text (the path need not exist yet).
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumePathNameW(wide.c_str(), volume, MAX_PATH + 1)) return false;
  return ::GetDriveTypeW(volume) == DRIVE_REMOTE;
}

Status rename_no_replace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, which is the promise of
  // this function.
  if (::MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return fail(last_error_text());
}

Result<bool> create_new(const std::string& path) {
  HANDLE h = ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
    return fail(error_text(code));
  }
  ::CloseHandle(h);
  return true;
}

Result<HeldFile> HeldFile::create(const std::string& path) {
  const std::wstring wide = system_path(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  if (!lock_marker(h)) {
    // Read before the clean-up calls, which may set another error code.
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    ::DeleteFileW(wide.c_str());
    return fail(error_text(code));
  }
  // On success the descriptor owns the handle, so from here `_close` alone ends both; on failure
  // the handle is still ours to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    ::DeleteFileW(wide.c_str());
    return fail("cannot hold the file open");
  }
  return HeldFile(fd);
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::_close(fd_);  // the lock ends with the handle
}

bool held_elsewhere(const std::string& path) {
  HANDLE h = ::CreateFileW(system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool held = false;
  BY_HANDLE_FILE_INFORMATION info{};
  // Only a plain file on disk is tried for the lock; a folder, a link or a device counts as not
  // held.
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    if (lock_marker(h)) {
      OVERLAPPED at{};
      at.OffsetHigh = kLockOffsetHigh;
      ::UnlockFileEx(h, 0, 1, 0, &at);
    } else {
      // Only a lock conflict means held; another failure to lock does not.
      held = ::GetLastError() == ERROR_LOCK_VIOLATION;
    }
  }
  ::CloseHandle(h);
  return held;
}

}  // namespace melvark::platform
