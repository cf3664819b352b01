/*
 * Puts a pseudo-terminal in place of standard input and checks that raw mode is undone however it
 * ends: by leaving the scope, by an ending signal or by a crash. The fixture records the
 * terminal's settings before a test enters raw mode, and the tests compare against that record
 * afterwards. Several tests also compare signal handlers before and after, since raw mode installs
 * its own for a while.
 */
#include "melvark/platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace melvark::platform {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal standing in for standard input for the test's length; the test types into
// its master side.
class PtyStdin : public ::testing::Test {
 protected:
  // The slave side can be opened only after grantpt and unlockpt. O_NOCTTY keeps the pair from
  // becoming the controlling terminal of the test process. The real standard input is duplicated
  // before dup2 replaces it, or it could not be put back.
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    saved_stdin_ = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(slave_, STDIN_FILENO), STDIN_FILENO);
    before_ = settings();
  }
  // GoogleTest calls this even when SetUp stopped at a failed assertion, so descriptors still at
  // -1 are passed over.
  void TearDown() override {
    if (saved_stdin_ >= 0) {
      ::dup2(saved_stdin_, STDIN_FILENO);
      ::close(saved_stdin_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  // Reads through slave_ rather than standard input; both refer to the same terminal, so changes
  // made through one show in the other.
  termios settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  void type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Compares field by field, since a memcmp of the whole struct would also take in any padding.
  bool as_before() const {
    const termios now = settings();
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
           now.c_cflag == before_.c_cflag && now.c_lflag == before_.c_lflag &&
           std::memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
  }

  int master_ = -1;
  int slave_ = -1;
  int saved_stdin_ = -1;
  termios before_{};
};

// The handler of `sig` now (a sanitizer may have its own on the fault signals).
void* handler_of(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  // SA_SIGINFO tells which of the two handler members is in use.
  return (now.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(now.sa_sigaction)
                                          : reinterpret_cast<void*>(now.sa_handler);
}

TEST_F(PtyStdin, ReadsSingleKeysUnechoedAndGivesTheTerminalBack) {
  const int handled[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                         SIGSEGV, SIGBUS,  SIGFPE, SIGILL};
  std::vector<void*> handlers;
  for (int sig : handled) handlers.push_back(handler_of(sig));
  {
    auto raw = RawTerminal::enter();
    ASSERT_TRUE(raw) << raw.error();
    const termios t = settings();
    // Without ICANON keys arrive before Enter, without ECHO they are not shown, and without ISIG
    // Ctrl+C arrives as a byte.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_NE(t.c_oflag & OPOST, 0u);  // lines printed meanwhile still start at the left

    EXPECT_FALSE((*raw)->key_pressed(0ms));
    EXPECT_FALSE((*raw)->key_pressed(20ms));
    type("\x1b[A");  // one key of three bytes, no Enter
    EXPECT_TRUE((*raw)->key_pressed(10s));
    EXPECT_FALSE((*raw)->key_pressed(0ms)) << "the whole key is consumed";
    type("\x03");  // Ctrl+C is a key, not a signal
    EXPECT_TRUE((*raw)->key_pressed(10s));
    type("q");
    EXPECT_TRUE((*raw)->key_pressed(10s));
    // Shows that the settings really differ inside the scope, so the check after it proves a
    // restoration.
    EXPECT_FALSE(as_before());
  }
  EXPECT_TRUE(as_before());
  // The Ctrl+C typed above was read as byte 3 and left no signal recorded.
  EXPECT_EQ(RawTerminal::caught_signal(), 0);
  for (std::size_t i = 0; i < std::size(handled); ++i)
    EXPECT_EQ(handler_of(handled[i]), handlers[i]) << handled[i];
}

TEST_F(PtyStdin, EndingSignalGivesTheTerminalBackAtOnceAndEndsTheWait) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    void* const handler = handler_of(sig);
    {
      auto raw = RawTerminal::enter();
      ASSERT_TRUE(raw) << raw.error();
      // From another thread, as a signal may land on any thread of the process.
      std::thread sender([sig] { ::raise(sig); });
      const auto start = std::chrono::steady_clock::now();
      // No key is typed, so true here means that the signal ended the wait. The 20 s limit below
      // tells this apart from the 30 s running out.
      EXPECT_TRUE((*raw)->key_pressed(30s));
      sender.join();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      EXPECT_TRUE(as_before()) << "given back before raw mode is left";
      EXPECT_EQ(RawTerminal::caught_signal(), sig);
      EXPECT_TRUE((*raw)->key_pressed(0ms)) << "the wait stays ended";
    }
    EXPECT_TRUE(as_before());
    EXPECT_EQ(RawTerminal::caught_signal(), sig) << "readable once left";
    EXPECT_EQ(handler_of(sig), handler);
  }
}

TEST_F(PtyStdin, IgnoredSignalStaysIgnored) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // The earlier action is kept in old, so that the test can put it back at its end.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old), 0);
  {
    auto raw = RawTerminal::enter();
    ASSERT_TRUE(raw) << raw.error();
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::raise(SIGHUP);
    // The raised SIGHUP is discarded, so it neither ends the wait nor counts as a key.
    EXPECT_FALSE((*raw)->key_pressed(0ms));
  }
  // One call does two things: it puts the earlier action back and reports in after what was in
  // force once raw mode was left.
  struct sigaction after {};
  ::sigaction(SIGHUP, &old, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// The child of a death test shares the pseudo-terminal, so what it leaves behind shows here.
TEST_F(PtyStdin, CrashInRawModeGivesTheTerminalBack) {
  // abort() runs no destructors, so the settings have to be given back on the way through SIGABRT.
  // If raw mode cannot be entered, the child does not die and the check fails.
  EXPECT_DEATH(
      {
        auto raw = RawTerminal::enter();
        if (raw) std::abort();
      },
      "");
  EXPECT_TRUE(as_before());
}

TEST_F(PtyStdin, SecondEndingSignalEndsTheProcessAtOnce) {
  // The first SIGTERM is caught and the child goes on; the second has to kill it. Exit code 1
  // would mean that raw mode was not entered, and 0 that both signals were survived.
  EXPECT_EXIT(
      {
        auto raw = RawTerminal::enter();
        if (!raw) ::_exit(1);
        ::raise(SIGTERM);
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(as_before());
}

TEST(RawTerminal, NeedsATerminalOnStandardInput) {
  void* const handler = handler_of(SIGTERM);
  const int saved = ::dup(STDIN_FILENO);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  ::close(null);
  // Standard input is put back before the assertions, so a failure does not leave /dev/null in its
  // place.
  auto raw = RawTerminal::enter();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "cannot put the terminal into raw mode: standard input is not a terminal");
  // A failed entry leaves no handler of its own behind.
  EXPECT_EQ(handler_of(SIGTERM), handler);
}

}  // namespace
}  // namespace melvark::platform
