/*
 * Sends datagrams between loopback sockets of the same process and checks what a receiver is told:
 * the length, the sender, the number dropped and why a wait ended. Port 0 lets the system choose a
 * free port, which local_port() then gives for addressing the socket. The ways a receive can end
 * are kept apart: a shutdown gives a successful 0 bytes, a time-out gives an error.
 */
#include "melvark/platform/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

namespace melvark::platform {
namespace {

using namespace std::chrono_literals;

TEST(Udp, DatagramsBetweenTwoSocketsWithTheSendersAddress) {
  Result<UdpSocket> a = UdpSocket::bind_loopback(0);
  Result<UdpSocket> b = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(a.ok() && b.ok());
  const uint16_t a_port = *a->local_port();
  const uint16_t b_port = *b->local_port();
  EXPECT_NE(a_port, 0);
  EXPECT_NE(a_port, b_port);

  const std::array<uint8_t, 5> hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(a->send_to(hello, UdpAddress::loopback(b_port)));
  ASSERT_TRUE(b->wait_readable(2s));
  std::array<uint8_t, 3> small{};  // a longer datagram is cut to fit
  UdpAddress from;
  const Result<std::size_t> n = b->receive(small, from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(small, (std::array<uint8_t, 3>{'h', 'e', 'l'}));
  EXPECT_EQ(from, UdpAddress::loopback(a_port));
  EXPECT_EQ(from.text(), "127.0.0.1:" + std::to_string(a_port));
  // The two bytes cut off are gone with their datagram; they do not come back as a second one.
  EXPECT_FALSE(b->wait_readable(0ms));
}

// A sender faster than the reader fills the receive buffer: what the system drops for want of
// room is counted, so that every datagram sent is either read or told as dropped.
TEST(Udp, DatagramsDroppedForWantOfRoomAreCounted) {
  Result<UdpSocket> a = UdpSocket::bind_loopback(0);
  Result<UdpSocket> b = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(a.ok() && b.ok());
  const UdpAddress to = UdpAddress::loopback(*b->local_port());
  const std::array<uint8_t, 16> message{};
  uint64_t sent = 0;
  // Counts only the sends that succeeded, as the sum at the end is about those.
  for (int i = 0; i < 60000; ++i) sent += a->send_to(message, to) ? 1 : 0;
  uint64_t read = 0;
  std::array<uint8_t, 64> buffer{};
  UdpAddress from;
  // Empties the queue without waiting, which also makes room for the one more datagram sent below.
  while (b->wait_readable(0ms)) {
    ASSERT_TRUE(b->receive(buffer, from).ok());
    ++read;
  }
  // The count comes with a datagram queued after the drops.
  ASSERT_TRUE(a->send_to(message, to));
  ++sent;
  ASSERT_TRUE(b->wait_readable(2s));
  ASSERT_TRUE(b->receive(buffer, from).ok());
  ++read;
  // Without a drop the sum below would hold trivially and prove nothing about the count.
  EXPECT_GT(b->overflowed(), 0u) << "the receive buffer held all " << sent;
  // Had 60001 been sent and 400 dropped, 59601 would have to be read.
  EXPECT_EQ(read + b->overflowed(), sent);
}

TEST(Udp, ASecondBindOnAPortInUseSaysSo) {
  Result<UdpSocket> first = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(first.ok());
  bool in_use = false;
  // The flag lets a caller recognise a taken port without comparing the error text.
  const Result<UdpSocket> second = UdpSocket::bind_loopback(*first->local_port(), &in_use);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(in_use);
  EXPECT_EQ(second.error(), "Address already in use");
}

TEST(Udp, ShuttingDownWakesABlockedReceiveOnEitherHandle) {
  Result<UdpSocket> socket = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(socket.ok());
  // With no time limit on the receive, only a datagram or the shutdown can end it.
  ASSERT_TRUE(socket->block_forever().ok());
  Result<UdpSocket> clone = socket->clone();
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ(*clone->local_port(), *socket->local_port());
  auto woken = std::async(std::launch::async, [&] {
    std::array<uint8_t, 16> buffer{};
    UdpAddress from;
    return socket->receive(buffer, from);
  });
  EXPECT_EQ(woken.wait_for(100ms), std::future_status::timeout);  // really blocked
  // Called on the clone while the receive blocks on the original: both handles stand for one
  // socket.
  clone->shut_down();
  ASSERT_EQ(woken.wait_for(2s), std::future_status::ready);
  const Result<std::size_t> got = woken.get();
  ASSERT_TRUE(got.ok());
  // A shutdown is no error; the receive succeeds with 0 bytes.
  EXPECT_EQ(*got, 0u);
}

TEST(Udp, AReadTimeOutEndsAReceiveWithAnError) {
  Result<UdpSocket> socket = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(socket.ok());
  ASSERT_TRUE(socket->receive_timeout(20ms).ok());
  std::array<uint8_t, 16> buffer{};
  UdpAddress from;
  const auto t0 = std::chrono::steady_clock::now();
  const Result<std::size_t> got = socket->receive(buffer, from);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Resource temporarily unavailable");
  // Asks for a little less than the 20 ms set, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);
}

TEST(Udp, AddressTexts) {
  EXPECT_EQ(UdpAddress::loopback(9325).text(), "127.0.0.1:9325");
  UdpAddress v6;
  v6.v6 = true;
  v6.ip[15] = 1;
  v6.port = 80;
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(v6.text(), "[::1]:80");
}

}  // namespace
}  // namespace melvark::platform
