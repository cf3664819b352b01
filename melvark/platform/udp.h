// UDP sockets on the loopback interface, for the OSC link and its replies.
//
// Lifecycle, in call order:
//   UdpSocket::bind_loopback(port)   a socket bound to 127.0.0.1 (port 0: the system chooses)
//   local_port(), clone()            the port really bound; a second handle on the same socket
//   receive() / send_to()            blocking receive, one datagram at a time; sends never block
//                                    for long (a full buffer drops the datagram, as UDP may)
//   shut_down()                      wakes every receive blocked on this socket (any handle):
//                                    they return at once, now and from then on
//   ~UdpSocket                       closes this handle
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "melvark-core/result.h"

namespace melvark::platform {

// An IPv4 or IPv6 address with its port.
struct UdpAddress {
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
  bool v6 = false;
  uint16_t port = 0;

  static UdpAddress loopback(uint16_t port) { return {{127, 0, 0, 1}, false, port}; }
  // "127.0.0.1:9000", "[::1]:9000".
  std::string text() const;
  friend bool operator==(const UdpAddress&, const UdpAddress&) = default;
};

class UdpSocket {
 public:
  // Binds an ordinary socket (no address-reuse option) to 127.0.0.1:`port`. On failure the
  // system's error text; `in_use` tells whether the address was taken by another socket.
  static Result<UdpSocket> bind_loopback(uint16_t port, bool* in_use = nullptr);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Receives block until a datagram comes (no read time-out). Errors: the system's text.
  Status block_forever();
  // Receives fail when nothing came within `timeout` (at least 1 µs). Errors: the system's text.
  Status receive_timeout(std::chrono::microseconds timeout);
  Result<uint16_t> local_port() const;
  // A second handle on the same bound socket. Errors: the system's text.
  Result<UdpSocket> clone() const;

  // One datagram into `buffer` (a longer one is cut to fit) and its sender; the number of bytes
  // kept. Blocks until one comes or the socket is shut down (0 bytes, from port 0). Errors: the
  // system's text.
  Result<std::size_t> receive(std::span<uint8_t> buffer, UdpAddress& from);
  // Datagrams the system has dropped so far for want of room in the socket's receive buffer, as
  // told with the last one received: drops after it are told with the next (Linux tells it;
  // elsewhere it stays 0). Wraps at 2^32.
  uint32_t overflowed() const { return overflowed_; }
  // True when a datagram is waiting, or came within `timeout`.
  bool wait_readable(std::chrono::milliseconds timeout);
  // One datagram; false when the system refused it.
  bool send_to(std::span<const uint8_t> bytes, const UdpAddress& to);
  void shut_down();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint32_t overflowed_ = 0;
};

// Who holds, now, the address a datagram came from (`from`, a loopback address). UDP carries no
// sender, so the system's table of open UDP sockets is read at each call for the sockets bound to
// that address and port. Ask again for every request and never keep the answer: once the sender
// closes its socket, any user may bind the port at once and send from it.
//   kThisUser   every socket holding it is a live socket of this process's (effective) user
//   kOtherUser  one of them belongs to another user
//   kUnknown    none holds it any longer (the sender closed it), one of them has no owner the
//               table can tell, or the table cannot be read
// Linux reads /proc/net/udp and /proc/net/udp6, each socket's owner (uid) and inode from its one
// line; a socket no process holds any more (inode 0) has no owner to tell. A socket bound to the
// wildcard address with that port counts as holding it. Windows asks GetExtendedUdpTable for the
// owning process of the port, then that process's token for its user.
// Reads files: never call it on a real-time thread.
enum class SenderOwner { kThisUser, kOtherUser, kUnknown };
SenderOwner udp_sender_owner(const UdpAddress& from);

}  // namespace melvark::platform
