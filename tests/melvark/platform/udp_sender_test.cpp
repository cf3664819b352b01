// Who sent a datagram, from the system's socket table (Linux: /proc/net/udp and udp6). The other
// user is uid 65534 (nobody), which a test run as root can become; as a plain user the case that
// needs it is skipped.
#include "melvark/platform/udp.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

namespace melvark::platform {
namespace {

constexpr uid_t kNobody = 65534;

// A child process of uid `uid` that binds a loopback UDP socket (`port`, or one the system
// chooses) and holds it until told to go.
class ForeignSocket {
 public:
  explicit ForeignSocket(uid_t uid, uint16_t port_wanted = 0) {
    int to_parent[2], to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_parent[0]);
      close(to_child[1]);
      uint16_t port = 0;
      std::optional<UdpSocket> held;  // open while the parent looks
      if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) {
        if (Result<UdpSocket> s = UdpSocket::bind_loopback(port_wanted); s.ok()) {
          if (Result<uint16_t> p = s->local_port(); p.ok()) port = *p;
          held.emplace(std::move(*s));
        }
      }
      (void)!write(to_parent[1], &port, sizeof port);
      char go = 0;
      (void)!read(to_child[0], &go, 1);
      _exit(0);
    }
    close(to_parent[1]);
    close(to_child[0]);
    done_ = to_child[1];
    if (read(to_parent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(to_parent[0]);
  }
  ~ForeignSocket() {
    if (done_ >= 0) close(done_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  uint16_t port_ = 0;
};

TEST(UdpSender, TheSocketTableTellsWhoseSocketSent) {
  Result<UdpSocket> ours = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(ours.ok());
  const uint16_t our_port = *ours->local_port();
  EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(our_port)), SenderOwner::kThisUser);

  // Closed before it could be looked up: nobody can be told.
  uint16_t gone = 0;
  {
    Result<UdpSocket> s = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(s.ok());
    gone = *s->local_port();
  }
  EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(gone)), SenderOwner::kUnknown);
  EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(0)), SenderOwner::kUnknown);

  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  ForeignSocket other(kNobody);
  ASSERT_NE(other.port(), 0);
  EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(other.port())), SenderOwner::kOtherUser);
}

// The table is read at every call: the moment the user's socket is closed, its port may be bound
// by another user, and what is told is who holds it now.
TEST(UdpSender, APortIsToldByWhoHoldsItNow) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  uint16_t port = 0;
  {
    Result<UdpSocket> s = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(s.ok());
    port = *s->local_port();
    ASSERT_EQ(udp_sender_owner(UdpAddress::loopback(port)), SenderOwner::kThisUser);
  }
  {
    ForeignSocket other(kNobody, port);
    ASSERT_EQ(other.port(), port) << "the port was taken meanwhile";
    EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(port)), SenderOwner::kOtherUser);
  }
  EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(port)), SenderOwner::kUnknown);
  Result<UdpSocket> again = UdpSocket::bind_loopback(port);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(port)), SenderOwner::kThisUser);
}

}  // namespace
}  // namespace melvark::platform
#endif
