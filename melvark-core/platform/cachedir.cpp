/*
 * Finds or makes a private cache folder under the temporary folder, and reads and replaces files
 * of known size. private_folder takes its base from temp_folder and passes each candidate through
 * make_private_dir, which ends in the is_private_dir check whether the folder is new or old.
 * read_exact and write_replace take complete paths and no state is kept between calls.
 */
#include "melvark-core/platform/cachedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "melvark-core/platform/env.h"
#include "melvark-core/platform/replace.h"

namespace melvark::cachedir {
namespace {

// A directory (lstat: a link does not count) that we own and that group and others cannot use.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // The mask keeps the group and other bits: 0700 & 077 is 0 and passes, 0755 & 077 is 055 and
  // fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool make_private_dir(const std::filesystem::path& dir) {
  // EEXIST is let through because the folder normally exists after the first run; mkdir leaves its
  // mode alone, so the check below decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_private_dir(dir);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path temp_folder() {
  const std::optional<std::string> dir = platform::env("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

std::optional<std::filesystem::path> private_folder(std::string_view name) {
  const std::filesystem::path base = temp_folder();
  std::error_code ec;
  std::filesystem::create_directories(base, ec);  // failures show up below
  std::filesystem::path shared = base / std::string(name);
  if (make_private_dir(shared)) return shared;
  std::filesystem::path own = base / (std::string(name) + "-" + std::to_string(::geteuid()));
  if (make_private_dir(own)) return own;
  return std::nullopt;
}

bool read_exact(const std::filesystem::path& file, std::span<std::byte> out) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) != out.size()) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    // One read may deliver less than was asked for, so the loop continues from `done`; an empty
    // `out` never enters it.
    ssize_t got = ::read(fd.get(), out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file shrank under us
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::filesystem::path temp_name(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp" + std::to_string(::getpid()));
  return temp;
}

bool write_replace(const std::filesystem::path& target, std::span<const std::byte> data) {
  return platform::write_replacing(target, temp_name(target), data, platform::PartFile::kExclusive)
      .ok();
}

}  // namespace melvark::cachedir
