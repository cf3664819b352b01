// Winsock: the loopback sockets of the OSC link, where Windows differs from POSIX sockets (a port
// taken over by SO_REUSEADDR, ICMP reports on the next receive, shutdown() not waking a receive,
// the read time-out), and the sender's owner from the socket table and the process's token.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "melvark/platform/udp.h"

namespace melvark::platform {
namespace {

using namespace std::chrono_literals;

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<std::size_t> receive(UdpSocket& socket, UdpAddress& from) {
  std::array<uint8_t, 64> buffer{};
  return socket.receive(buffer, from);
}

TEST(UdpWindows, DatagramsTravelBothWaysAndALongOneIsCutToFit) {
  Result<UdpSocket> a = UdpSocket::bind_loopback(0);
  Result<UdpSocket> b = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(a.ok() && b.ok());
  const uint16_t a_port = *a->local_port();
  const uint16_t b_port = *b->local_port();
  ASSERT_NE(a_port, 0);
  ASSERT_NE(a_port, b_port);
  const std::array<uint8_t, 5> hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(a->send_to(hello, UdpAddress::loopback(b_port)));
  ASSERT_TRUE(b->wait_readable(2s));
  std::array<uint8_t, 3> small{};
  UdpAddress from;
  const Result<std::size_t> n = b->receive(small, from);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(small, (std::array<uint8_t, 3>{'h', 'e', 'l'}));
  EXPECT_EQ(from.text(), "127.0.0.1:" + std::to_string(a_port));
  // The answer goes back to where the question came from.
  ASSERT_TRUE(b->send_to(hello, from));
  ASSERT_TRUE(a->wait_readable(2s));
  const Result<std::size_t> back = receive(*a, from);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, 5u);
  EXPECT_EQ(from, UdpAddress::loopback(b_port));
}

// Without an exclusive bind a second program could share the port with SO_REUSEADDR and take
// our datagrams; with it, both its bind and a plain second bind are refused as "in use".
TEST(UdpWindows, NoOtherSocketCanBindThePortWeHold) {
  Result<UdpSocket> ours = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(ours.ok());
  const uint16_t port = *ours->local_port();
  bool in_use = false;
  const Result<UdpSocket> second = UdpSocket::bind_loopback(port, &in_use);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(in_use) << second.error();

  const SOCKET thief = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(thief, INVALID_SOCKET);
  const BOOL on = TRUE;
  ::setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(thief, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::closesocket(thief);
}

// A reply to a port nobody holds any longer must not end the receive loop: the next receive
// still gets the next datagram.
TEST(UdpWindows, AReplyToAClosedPortDoesNotBreakTheNextReceive) {
  Result<UdpSocket> listener = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener->block_forever().ok());
  uint16_t gone_port = 0;
  {
    Result<UdpSocket> gone = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(gone.ok());
    gone_port = *gone->local_port();
  }
  const std::array<uint8_t, 1> byte = {1};
  listener->send_to(byte, UdpAddress::loopback(gone_port));
  std::this_thread::sleep_for(50ms);  // the ICMP report comes back meanwhile
  Result<UdpSocket> peer = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer->send_to(byte, UdpAddress::loopback(*listener->local_port())));
  UdpAddress from;
  const Result<std::size_t> got = receive(*listener, from);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(from.port, *peer->local_port());
}

TEST(UdpWindows, ShuttingDownEitherHandleWakesABlockedReceiveForGood) {
  Result<UdpSocket> socket = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(socket.ok());
  ASSERT_TRUE(socket->block_forever().ok());
  Result<UdpSocket> clone = socket->clone();
  ASSERT_TRUE(clone.ok()) << clone.error();
  EXPECT_EQ(*clone->local_port(), *socket->local_port());
  UdpAddress from;
  auto woken = std::async(std::launch::async, [&] { return receive(*socket, from); });
  EXPECT_EQ(woken.wait_for(150ms), std::future_status::timeout);  // really blocked
  clone->shut_down();
  ASSERT_EQ(woken.wait_for(2s), std::future_status::ready);
  const Result<std::size_t> got = woken.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(from.port, 0);
  // From then on too, at once.
  const Result<std::size_t> again = receive(*socket, from);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  // A new socket that gets the same port later starts open.
  const uint16_t port = *socket->local_port();
  socket = UdpSocket::bind_loopback(0);
  clone = UdpSocket::bind_loopback(0);
  Result<UdpSocket> reused = UdpSocket::bind_loopback(port);
  if (reused.ok()) {
    ASSERT_TRUE(reused->receive_timeout(30ms).ok());
    EXPECT_FALSE(receive(*reused, from).ok());  // timed out: not shut
  }
}

TEST(UdpWindows, AReadTimeOutEndsAReceiveWithAnErrorNotSooner) {
  Result<UdpSocket> socket = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(socket.ok());
  ASSERT_TRUE(socket->receive_timeout(40ms).ok());
  UdpAddress from;
  const auto t0 = std::chrono::steady_clock::now();
  const Result<std::size_t> got = receive(*socket, from);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 35ms);
}

TEST(UdpWindows, TheSocketTableTellsWhoseSocketSent) {
  Result<UdpSocket> sender = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(sender.ok());
  const UdpAddress ours = UdpAddress::loopback(*sender->local_port());
  // Wine lists the sockets without their processes (every owner is 0), so nobody's sender can
  // be told there and every request is refused: only Windows itself can show the owner.
  if (under_wine() && udp_sender_owner(ours) == SenderOwner::kUnknown) {
    GTEST_SKIP() << "Wine's socket table names no owning processes";
  }
  // Our own process holds it: this user.
  EXPECT_EQ(udp_sender_owner(ours), SenderOwner::kThisUser);
  // The table is read at every call: nobody holds it the moment it is closed, and whoever binds
  // it next is who is told, whatever was told a moment before.
  sender = UdpSocket::bind_loopback(0);
  EXPECT_EQ(udp_sender_owner(ours), SenderOwner::kUnknown);
  EXPECT_EQ(udp_sender_owner(UdpAddress::loopback(0)), SenderOwner::kUnknown);
  Result<UdpSocket> again = UdpSocket::bind_loopback(ours.port);
  if (again.ok()) {
    EXPECT_EQ(udp_sender_owner(ours), SenderOwner::kThisUser);
  }
}

}  // namespace
}  // namespace melvark::platform
