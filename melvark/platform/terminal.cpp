#include "melvark/platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "melvark-core/base/fatal.h"

namespace melvark::platform {

namespace {

// Signals that end the process: given back to the waiting loop, which ends the command cleanly.
constexpr std::array<int, 4> kEnding = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals of a crash: the terminal is given back on the way down.
constexpr std::array<int, 5> kFaults = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kHandled = kEnding.size() + kFaults.size();

// What the handlers read. Written only while no handler of ours is installed.
struct RawState {
  int fd = -1;
  termios saved{};
  int wake_read = -1;
  int wake_write = -1;
  std::array<int, kHandled> signals{};
  std::array<struct sigaction, kHandled> old{};
  std::array<bool, kHandled> installed{};
};
RawState g_raw;
std::atomic<bool> g_active{false};
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

void give_back() { ::tcsetattr(g_raw.fd, TCSANOW, &g_raw.saved); }

extern "C" void on_ending_signal(int sig) {
  const int saved_errno = errno;
  give_back();
  int none = 0;
  g_caught.compare_exchange_strong(none, sig);
  // Wakes the waiting loop whichever thread the signal landed on.
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_raw.wake_write, &byte, 1);
  errno = saved_errno;
}

extern "C" void on_fault_signal(int sig) {
  give_back();
  for (std::size_t i = 0; i < kHandled; ++i) {
    if (g_raw.signals[i] == sig && g_raw.installed[i]) ::sigaction(sig, &g_raw.old[i], nullptr);
  }
  // Pending until this handler returns, then delivered to the earlier handler.
  ::raise(sig);
}

void install_handlers() {
  sigset_t all_ours;
  sigemptyset(&all_ours);
  for (int sig : kEnding) sigaddset(&all_ours, sig);
  std::size_t i = 0;
  auto install = [&](int sig, void (*handler)(int), int flags) {
    g_raw.signals[i] = sig;
    g_raw.installed[i] = false;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 &&
        !((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN)) {
      g_raw.old[i] = old;
      struct sigaction act {};
      act.sa_handler = handler;
      act.sa_mask = all_ours;
      act.sa_flags = flags;
      g_raw.installed[i] = ::sigaction(sig, &act, nullptr) == 0;
    }
    ++i;
  };
  // Reset after the first: a second signal of the kind ends the process at once.
  for (int sig : kEnding) install(sig, on_ending_signal, SA_RESETHAND);
  for (int sig : kFaults) install(sig, on_fault_signal, 0);
}

void restore_handlers() {
  for (std::size_t i = 0; i < kHandled; ++i) {
    if (g_raw.installed[i]) ::sigaction(g_raw.signals[i], &g_raw.old[i], nullptr);
    g_raw.installed[i] = false;
  }
}

void close_wake() {
  if (g_raw.wake_read >= 0) ::close(g_raw.wake_read);
  if (g_raw.wake_write >= 0) ::close(g_raw.wake_write);
  g_raw.wake_read = g_raw.wake_write = -1;
}

std::string reason(int err) {
  if (err == ENOTTY) return "standard input is not a terminal";
  return std::generic_category().message(err);
}

}  // namespace

Result<std::unique_ptr<RawTerminal>> RawTerminal::enter() {
  if (g_active.exchange(true)) fatal("terminal: raw mode entered while already in it");
  const int fd = STDIN_FILENO;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    const int err = errno;
    g_active = false;
    return fail("cannot put the terminal into raw mode: {}", reason(err));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    g_active = false;
    return fail("cannot put the terminal into raw mode: {}", reason(err));
  }
  g_raw.fd = fd;
  g_raw.saved = saved;
  g_raw.wake_read = wake[0];
  g_raw.wake_write = wake[1];
  g_caught = 0;
  // Handlers before raw mode: a signal in between finds the terminal given back already.
  install_handlers();

  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  // No ISIG: Ctrl+C and Ctrl+Z arrive as keys. Output processing stays, so lines printed
  // meanwhile still start at the left.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int err = errno;
    restore_handlers();
    close_wake();
    g_active = false;
    return fail("cannot put the terminal into raw mode: {}", reason(err));
  }
  return std::unique_ptr<RawTerminal>(new RawTerminal());
}

RawTerminal::~RawTerminal() {
  give_back();
  restore_handlers();
  close_wake();
  g_active = false;
}

bool RawTerminal::key_pressed(std::chrono::milliseconds timeout) {
  if (g_caught.load() != 0) return true;
  pollfd fds[2] = {{g_raw.fd, POLLIN, 0}, {g_raw.wake_read, POLLIN, 0}};
  const int ready = ::poll(
      fds, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
  if (ready < 0) return g_caught.load() != 0;  // interrupted by a signal: ours says so
  if (ready == 0) return false;
  if (fds[1].revents != 0) return true;
  if ((fds[0].revents & POLLIN) != 0) {
    // One key may be several bytes (an escape sequence); VMIN 1 returns what is there at once.
    char bytes[64];
    const ssize_t got = ::read(g_raw.fd, bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return g_caught.load() != 0;
    return true;  // a key, or the terminal hung up (0) or failed
  }
  return true;  // POLLHUP, POLLERR: the terminal is gone, nobody can press a key any more
}

int RawTerminal::caught_signal() { return g_caught.load(); }

}  // namespace melvark::platform
