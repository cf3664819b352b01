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
#include <utility>

#include <fmt/format.h>

namespace melvark::platform {

namespace {

Error system_error(int err) { return fail(std::strerror(err)); }

socklen_t to_sockaddr(const UdpAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(a.port);
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  return sizeof(sockaddr_in);
}

UdpAddress from_sockaddr(const sockaddr_storage& in) {
  UdpAddress a;
  if (in.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
    a.v6 = true;
    a.port = ntohs(s->sin6_port);
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
  } else if (in.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    a.port = ntohs(s->sin_port);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
  }
  return a;
}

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
  socklen_t length = sizeof address;
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&address), &length);
  if (n < 0) return system_error(errno);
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
