#include "melvark/platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "melvark/platform/sockaddr.h"

namespace melvark::platform {

namespace {

Error system_error(int err) { return fail(std::strerror(err)); }

}  // namespace

std::string UdpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer) == nullptr) return "?";
  return v6 ? fmt::format("[{}]:{}", buffer, port) : fmt::format("{}:{}", buffer, port);
}

Result<UdpSocket> UdpSocket::bind_loopback(uint16_t port, bool* in_use) {
  if (in_use) *in_use = false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  UdpSocket socket(fd);
  // A flood of small datagrams fills the default receive buffer (a few hundred of them, some
  // 10 ms of a fast sender) while the receiving thread waits its turn: as much room as the
  // system grants (net.core.rmem_max), and its count of datagrams dropped all the same, so that
  // none is lost untold. Either may be refused; the socket works without them.
  const int room = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  sockaddr_storage address;
  const socklen_t length = to_sockaddr(UdpAddress::loopback(port), address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    if (in_use) *in_use = err == EADDRINUSE;
    return system_error(err);
  }
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Status UdpSocket::block_forever() {
  timeval none{};  // zero: no time-out
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0)
    return system_error(errno);
  return {};
}

Status UdpSocket::receive_timeout(std::chrono::microseconds timeout) {
  const auto us = std::max<long long>(timeout.count(), 1);
  timeval t{};
  t.tv_sec = static_cast<time_t>(us / 1'000'000);
  t.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) return system_error(errno);
  return {};
}

Result<uint16_t> UdpSocket::local_port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return system_error(errno);
  return from_sockaddr(address).port;
}

Result<UdpSocket> UdpSocket::clone() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  return UdpSocket(fd);
}

Result<std::size_t> UdpSocket::receive(std::span<uint8_t> buffer, UdpAddress& from) {
  sockaddr_storage address{};
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &message, 0);
  if (n < 0) return system_error(errno);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&overflowed_, CMSG_DATA(c), sizeof overflowed_);
    }
  }
  from = from_sockaddr(address);
  return static_cast<std::size_t>(n);
}

bool UdpSocket::wait_readable(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLIN) != 0;
}

bool UdpSocket::send_to(std::span<const uint8_t> bytes, const UdpAddress& to) {
  sockaddr_storage address;
  const socklen_t length = to_sockaddr(to, address);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                  length) == static_cast<ssize_t>(bytes.size());
}

void UdpSocket::shut_down() {
  // On an unconnected datagram socket Linux answers ENOTCONN but still marks the socket shut
  // and wakes its waiting receivers, which is all that is wanted here.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace melvark::platform

namespace melvark::platform {

namespace {

// The kernel prints an address as 32-bit words in hexadecimal, each as the host reads the word's
// bytes in network order; reading each word back the same way gives the bytes in network order.
bool table_address(std::string_view hex, std::array<uint8_t, 16>& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    uint32_t value = 0;
    for (char c : hex.substr(word * 8, 8)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    std::memcpy(out.data() + word * 4, &value, 4);
  }
  return true;
}

// Whether a socket bound to `local` (4 or 16 bytes, `v6` telling which) holds `from`'s address:
// the same address, the wildcard, or (an IPv6 socket) the IPv4 address mapped into IPv6.
bool holds(const std::array<uint8_t, 16>& local, bool v6, const UdpAddress& from) {
  static constexpr std::array<uint8_t, 16> kNone{};
  const std::size_t n = v6 ? 16 : 4;
  if (std::equal(local.begin(), local.begin() + n, kNone.begin())) return true;
  if (v6 == from.v6) return std::equal(local.begin(), local.begin() + n, from.ip.begin());
  if (!v6) return false;  // an IPv4 socket cannot have sent from an IPv6 address
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(kMapped, kMapped + 12, local.begin()) &&
         std::equal(local.begin() + 12, local.end(), from.ip.begin());
}

// The sockets of one table that hold `from`, counted by whose they are.
struct Holders {
  int ours = 0;
  int others = 0;
  int ownerless = 0;  // no process holds the socket: nobody to tell
};

// Reads one table; adds to `holders` the sockets that hold `from`. False when the table cannot be
// read.
bool scan_table(const char* path, bool v6, const UdpAddress& from, uid_t me, Holders& holders) {
  std::ifstream table(path);
  if (!table) return false;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    // ...": the owner and the inode come from the same line, so they are the same socket's.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (port != from.port) continue;
    std::array<uint8_t, 16> address{};
    if (!table_address(std::string_view(local).substr(0, colon), address)) continue;
    if (!holds(address, v6, from)) continue;
    if (uid != me) {
      ++holders.others;
    } else if (inode == 0) {
      ++holders.ownerless;
    } else {
      ++holders.ours;
    }
  }
  return true;
}

}  // namespace

SenderOwner udp_sender_owner(const UdpAddress& from) {
  if (from.port == 0) return SenderOwner::kUnknown;
  const uid_t me = geteuid();
  Holders holders;
  // An IPv6 socket may send from an IPv4 address (mapped); an IPv4 one never from IPv6.
  bool read = scan_table("/proc/net/udp6", true, from, me, holders);
  if (!from.v6) read = scan_table("/proc/net/udp", false, from, me, holders) || read;
  if (!read) return SenderOwner::kUnknown;
  if (holders.others > 0) return SenderOwner::kOtherUser;
  if (holders.ours == 0 || holders.ownerless > 0) return SenderOwner::kUnknown;
  return SenderOwner::kThisUser;
}

}  // namespace melvark::platform
