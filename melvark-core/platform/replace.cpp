#include "melvark-core/platform/replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/platform/part_slots.h"
#include "melvark-core/platform/replace_system.h"

namespace melvark::platform {

namespace part_file {

uint32_t this_process() { return static_cast<uint32_t>(::getpid()); }
bool is_separator(char c) { return c == '/'; }

}  // namespace part_file

// may_follow_link (parts.cpp) reads modes with these bits' values.
static_assert(S_ISVTX == 01000 && S_IWOTH == 02);

namespace {

// The live part files, read by the signal handler.
PartSlots<char> g_parts;

extern "C" void remove_parts_and_die(int sig) {
  const int saved = errno;
  g_parts.each_live([](const char* part) { ::unlink(part); });
  // The default action, so the parent sees the process die of this signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

void install_handlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // An ignored signal (nohup) or one the program handles itself is left alone.
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = remove_parts_and_die;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

void register_part(const std::string& part) {
  static std::once_flag once;
  std::call_once(once, install_handlers);
  // Each time: one call, and a forked child or a library that reset it is covered too.
  ignore_file_size_signal();
  g_parts.add(part);
}

void unregister_part(const std::string& part) { g_parts.remove(part); }

namespace {

// Whether the file `st` describes, in the folder holding `at`, is another user's in a folder open
// to all (sticky and writable by anyone, as /tmp) that is not that user's own folder either: the
// kernel's rule for links there (protected_symlinks), and for FIFOs and regular files opened to
// be written (protected_fifos, protected_regular), kept here since our writers open them without
// that protection (in place, or by a rename over them).
bool others_in_shared_folder(const std::string& at, const struct stat& st) {
  const std::filesystem::path folder = std::filesystem::path(at).parent_path();
  struct stat in {};
  return ::stat(folder.empty() ? "." : folder.c_str(), &in) == 0 &&
         !may_follow_link(in.st_mode, in.st_uid, st.st_uid, ::geteuid());
}

}  // namespace

Followed follow_links(const std::string& path) {
  std::string at = path;
  // A bounded walk along the links, as the system bounds it (ELOOP).
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (others_in_shared_folder(at, st)) return {at, true};
    char to[4096];
    const ssize_t n = ::readlink(at.c_str(), to, sizeof to);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof to) break;
    const std::filesystem::path folder = std::filesystem::path(at).parent_path();
    const std::filesystem::path next(std::string(to, static_cast<std::size_t>(n)));
    at = next.is_absolute() || folder.empty() ? next.string() : (folder / next).string();
  }
  return {at, false};
}

OutputPlace place_output(const std::string& path) {
  const Followed followed = follow_links(path);
  const std::string& at = followed.target;
  if (followed.refused_link) {
    return {at, false, false,
            fmt::format("{} is a symbolic link of another user in a folder open to all; it is not "
                        "followed",
                        at)};
  }
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return {at, false, false, ""};  // nothing there yet: a new file
  if (S_ISDIR(st.st_mode)) return {at, false, true, kFolderText};
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    // Whoever reads another user's FIFO there would get what is written into it.
    if (others_in_shared_folder(at, st)) {
      return {at, false, false,
              fmt::format("{} is {} of another user in a folder open to all; nothing is written "
                          "into it",
                          at, S_ISFIFO(st.st_mode) ? "a FIFO" : "a special file")};
    }
    return {at, true, false, ""};
  }
  if (S_ISREG(st.st_mode) && others_in_shared_folder(at, st)) {
    // The system would refuse the rename over it with a bare "Operation not permitted".
    return {at, false, false,
            fmt::format("{} is a file of another user in a folder open to all; it is not replaced",
                        at)};
  }
  return {at, false, false, ""};
}

namespace part_file {

std::filesystem::path listable(const std::filesystem::path& folder) { return folder; }

bool ended(uint32_t pid) {
  // A process that runs (or one of another user, EPERM) may still be writing its part file.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void remove_if_plain(const std::filesystem::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(entry.c_str());
}

}  // namespace part_file

namespace part_file {

Result<Handle> create(const std::filesystem::path& part, PartFile how) {
  const bool exclusive = how == PartFile::kExclusive;
  // O_EXCL | O_NOFOLLOW: never write through a file or link that someone else put there; a
  // second writer with the same name simply loses the race.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  const int fd = ::open(part.c_str(), flags, exclusive ? 0600 : 0666);
  if (fd < 0) return fail(std::strerror(errno));
  return Handle{fd};
}

Result<Handle> open_in_place(const std::filesystem::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  return Handle{fd};
}

int write_all(Handle h, std::span<const std::byte> data) {
  const int fd = static_cast<int>(h);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int close(Handle h) { return ::close(static_cast<int>(h)) == 0 ? 0 : errno; }

std::string error_text(int code) { return std::strerror(code); }

void remove(const std::filesystem::path& part) {
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
}

}  // namespace part_file

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ea, eb;
  const auto na = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
  const auto nb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
  if (ea || eb)
    return std::filesystem::path(a).lexically_normal() ==
           std::filesystem::path(b).lexically_normal();
  return na == nb;
}

bool is_special_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

Status replace_with(const std::filesystem::path& part, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return fail(ec.message());
  }
  return {};
}

}  // namespace melvark::platform
