#include "melvark/platform/terminal_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "melvark-core/platform/env.h"

namespace melvark::platform {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array<int, 5> kFaultSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// State the signal handlers read: fixed storage and lock-free atomics only.
std::atomic<bool> g_armed{false};
std::atomic<int> g_stop{0};
std::atomic<bool> g_given_back{false};  // the emergency restore ran
char g_restore[512];
std::atomic<std::size_t> g_restore_length{0};
int g_tty = -1;  // the terminal whose mode was saved
termios g_mode{};
bool g_have_mode = false;
int g_real_stderr = -1;  // standard error while it is set aside
int g_stderr_file = -1;  // the temporary file it writes to meanwhile
struct sigaction g_old_stop[kStopSignals.size()];
struct sigaction g_old_fault[kFaultSignals.size()];

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Standard error back to the real one, with what was written meanwhile. Async-signal-safe.
void give_back_stderr() {
  if (g_real_stderr < 0) return;
  ::dup2(g_real_stderr, STDERR_FILENO);
  char buffer[4096];
  if (::lseek(g_stderr_file, 0, SEEK_SET) == 0) {
    for (;;) {
      const ssize_t n = ::read(g_stderr_file, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      write_all(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(g_stderr_file);
  ::close(g_real_stderr);
  g_stderr_file = -1;
  g_real_stderr = -1;
}

// The terminal back at once, from a signal handler. Async-signal-safe; runs once.
void give_back_now() {
  if (g_given_back.exchange(true)) return;
  const int saved = errno;
  if (g_tty >= 0) {
    write_all(g_tty, g_restore, g_restore_length.load());
    if (g_have_mode) ::tcsetattr(g_tty, TCSANOW, &g_mode);
  }
  give_back_stderr();
  errno = saved;
}

void default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

extern "C" void on_guard_stop_signal(int sig) {
  int none = 0;
  if (g_stop.compare_exchange_strong(none, sig)) return;
  // Asked twice: the program has not come round to stopping; end now.
  give_back_now();
  default_action(sig);
  ::raise(sig);
}

extern "C" void on_guard_fault_signal(int sig) {
  give_back_now();
  // A fault raised by the faulting instruction comes again on return, now with the default
  // action; one raised by abort() or kill is raised again here.
  default_action(sig);
  ::raise(sig);
}

// A temporary file already unlinked, for standard error's text; -1 when none could be made.
int unnamed_temporary_file() {
  std::string folder = env("TMPDIR").value_or("/tmp");
  if (folder.empty()) folder = "/tmp";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/melvark-stderr-XXXXXX";
  const int named = ::mkstemp(name.data());
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

Result<std::unique_ptr<TerminalGuard>> TerminalGuard::arm() {
  if (!::isatty(STDOUT_FILENO)) return fail("standard output is not a terminal");
  if (g_armed.exchange(true)) return fail("the terminal is taken over already");
  g_stop.store(0);
  g_given_back.store(false);
  g_restore_length.store(0);

  // The program writes its screen to standard output, and sets the mode there.
  g_tty = STDOUT_FILENO;
  g_have_mode = ::tcgetattr(g_tty, &g_mode) == 0;

  if (::isatty(STDERR_FILENO)) {
    const int file = unnamed_temporary_file();
    const int real = file >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    if (real >= 0 && ::dup2(file, STDERR_FILENO) >= 0) {
      g_real_stderr = real;
      g_stderr_file = file;
    } else {
      if (real >= 0) ::close(real);
      if (file >= 0) ::close(file);
    }
  }

  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    struct sigaction act {};
    act.sa_handler = on_guard_stop_signal;
    sigemptyset(&act.sa_mask);
    ::sigaction(kStopSignals[i], &act, &g_old_stop[i]);
  }
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    struct sigaction act {};
    act.sa_handler = on_guard_fault_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER;
    ::sigaction(kFaultSignals[i], &act, &g_old_fault[i]);
  }
  return std::unique_ptr<TerminalGuard>(new TerminalGuard());
}

TerminalGuard::~TerminalGuard() {
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    ::sigaction(kFaultSignals[i], &g_old_fault[i], nullptr);
  }
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &g_old_stop[i], nullptr);
  }
  if (g_have_mode) ::tcsetattr(g_tty, TCSANOW, &g_mode);
  give_back_stderr();
  g_tty = -1;
  g_have_mode = false;
  g_armed.store(false);
}

void TerminalGuard::set_restore(std::string_view restore) {
  // A fault handler running meanwhile sees no bytes or all of them, never half.
  g_restore_length.store(0);
  const std::size_t n = std::min(restore.size(), sizeof g_restore);
  std::memcpy(g_restore, restore.data(), n);
  g_restore_length.store(n);
}

int TerminalGuard::stop_signal() const { return g_stop.load(); }

void TerminalGuard::die_of(int signal) {
  default_action(signal);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal whose default action is to be ignored
}

}  // namespace melvark::platform
