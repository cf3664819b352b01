#include "melvark-core/platform/replace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "melvark-core/platform/part_slots.h"
#include "melvark-core/platform/replace_system.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {

namespace part_file {

uint32_t this_process() { return ::GetCurrentProcessId(); }
bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace part_file

namespace {

// The live part files, read by the console's control handler (a thread of its own that the
// system starts on Ctrl+C, Ctrl+Break or the console window closing).
PartSlots<wchar_t> g_parts;

BOOL WINAPI remove_parts(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  // Our own part files are opened with delete sharing, so they go even while being written.
  g_parts.each_live([](const wchar_t* part) { ::DeleteFileW(part); });
  // Not handled: the next handler, in the end the system's, ends the process as it would have.
  return FALSE;
}

// True unless the process is known to have ended (one of another user may not be opened).
bool process_runs(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool runs = !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  ::CloseHandle(process);
  return runs;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // False when closing reported an error of its own.
  bool close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    const bool closed = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE h_;
};

DWORD attributes_of(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

}  // namespace

void register_part(const std::string& part) {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(remove_parts, TRUE); });
  g_parts.add(system_path(part));
}

void unregister_part(const std::string& part) { g_parts.remove(system_path(part)); }

OutputPlace place_output(const std::string& path) {
  const std::wstring wide = system_path(path);
  const DWORD attributes = attributes_of(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) return {path, false, false, ""};  // a new file
  // A link (symbolic link, junction, mount point) is not followed: it may lead anywhere, and
  // Windows lets only a privileged user make one. The user names the file it leads to instead.
  // Other reparse points (OneDrive's online-only files among them) are replaced as files.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (const std::optional<std::string_view> kind = link_kind(wide)) {
      return {path, false, false,
              fmt::format("{} is {}; it is not followed: name the file it leads to", path, *kind)};
    }
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {path, false, true, kFolderText};
  // A device (NUL, CON, a pipe) is written in place.
  Handle h(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr));
  if (h.ok() && ::GetFileType(h.get()) != FILE_TYPE_DISK) return {path, true, false, ""};
  return {path, false, false, ""};
}

// Windows has no folder where another user's link may be planted for us to write through (the
// sticky shared folder of POSIX systems), so a link is left to the system to follow when opened.
Followed follow_links(const std::string& path) { return Followed{path, false}; }

namespace part_file {

std::filesystem::path listable(const std::filesystem::path& folder) {
  return system_path(folder);
}

bool ended(uint32_t pid) { return !process_runs(pid); }

void remove_if_plain(const std::filesystem::path& entry) {
  const DWORD attributes = attributes_of(entry.wstring());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return;
  }
  ::DeleteFileW(entry.c_str());
}

}  // namespace part_file

namespace part_file {

Result<Handle> open_in_place(const std::filesystem::path& target) {
  const HANDLE h = ::CreateFileW(system_path(target).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  return reinterpret_cast<Handle>(h);
}

Result<Handle> create(const std::filesystem::path& part, PartFile how) {
  const bool exclusive = how == PartFile::kExclusive;
  // CREATE_NEW: never write through a file or link that someone else put there; a second
  // writer with the same name simply loses the race. Delete sharing lets the console's control
  // handler remove it while it is written.
  const HANDLE h = ::CreateFileW(
      system_path(part).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      exclusive ? CREATE_NEW : CREATE_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | (exclusive ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  return reinterpret_cast<Handle>(h);
}

int write_all(Handle handle, std::span<const std::byte> data) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &put, nullptr)) {
      return static_cast<int>(::GetLastError());
    }
    if (put == 0) return ERROR_WRITE_FAULT;
    done += put;
  }
  return 0;
}

int close(Handle h) {
  return ::CloseHandle(reinterpret_cast<HANDLE>(h)) ? 0 : static_cast<int>(::GetLastError());
}

std::string error_text(int code) { return platform::error_text(static_cast<DWORD>(code)); }

void remove(const std::filesystem::path& part) { ::DeleteFileW(system_path(part).c_str()); }

}  // namespace part_file

bool same_file(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    Handle h(::CreateFileW(system_path(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.ok() && ::GetFileInformationByHandle(h.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (identity(a, ia) && identity(b, ib)) {
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
  }
  // Names on Windows' file systems are compared without regard to case.
  auto normal = [](const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path_of(path), ec);
    if (ec) p = path_of(path);
    std::wstring text = p.lexically_normal().wstring();
    if (!text.empty()) {
      ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    }
    return text;
  };
  return normal(a) == normal(b);
}

bool is_special_file(const std::string& path) {
  const std::wstring wide = system_path(path);
  const DWORD attributes = attributes_of(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  Handle h(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr));
  return h.ok() && ::GetFileType(h.get()) != FILE_TYPE_DISK;
}

Status replace_with(const std::filesystem::path& part, const std::filesystem::path& target) {
  const std::wstring from = system_path(part), to = system_path(target);
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(from.c_str(), to.c_str(), kFlags)) return {};
  DWORD err = ::GetLastError();
  // A read-only target is replaced as a rename replaces it on Linux: the flag is taken off for
  // the move, and put back when the move fails after all.
  const DWORD attributes = attributes_of(to);
  if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      ::SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (::MoveFileExW(from.c_str(), to.c_str(), kFlags)) return {};
    err = ::GetLastError();
    ::SetFileAttributesW(to.c_str(), attributes);
  }
  ::DeleteFileW(from.c_str());
  return fail(error_text(err));
}

}  // namespace melvark::platform
