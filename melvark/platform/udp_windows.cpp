// UDP sockets on the loopback interface through Winsock.
//
// Where Winsock differs from POSIX sockets, and what is done about it:
// - Winsock must be started once per process (WSAStartup) before any socket call.
// - A plain bind does not keep the port to ourselves: another program could bind the same
//   address with SO_REUSEADDR and take datagrams meant for us. The socket asks for the address
//   alone (SO_EXCLUSIVEADDRUSE), which makes that bind fail instead.
// - A reply sent to a port nobody listens on comes back as an ICMP "port unreachable", which
//   Winsock reports on the socket's next receive (WSAECONNRESET) and would end the receive loop:
//   that report is switched off (SIO_UDP_CONNRESET).
// - shutdown() does not wake a receive blocked on a datagram socket. Receives therefore wait in
//   slices and look at a shut flag between them; shut_down also sends the socket an empty
//   datagram, which wakes a waiting receive at once.
// - The read time-out (SO_RCVTIMEO) is a DWORD of milliseconds, not a timeval; it is kept here
//   and applied by the slices.
// A SOCKET is a kernel handle, which Windows keeps within 32 bits (handles are shared between
// 32- and 64-bit processes), so it is held in the class's int.
#include "melvark/platform/udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "melvark-core/platform/wide_windows.h"
#include "melvark/platform/sockaddr.h"

namespace melvark::platform {

namespace {

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
int as_fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s)); }

// Started on first use, never cleaned up: sockets may be closed by static destructors.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Error socket_error(int code) {
  // Winsock's codes are system error codes; the system words them.
  return fail(error_text(static_cast<DWORD>(code)));
}
Error last_socket_error() { return socket_error(::WSAGetLastError()); }

// What the class keeps per bound port (one socket per port: exclusive binds), shared by every
// handle of that socket: whether it was shut down, and the read time-out.
struct PortState {
  bool shut = false;
  DWORD timeout_ms = 0;  // 0: none
};
std::mutex g_ports_mutex;
std::map<uint16_t, PortState>& ports() {
  static std::map<uint16_t, PortState> states;
  return states;
}

uint16_t bound_port(SOCKET s) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

PortState state_of(SOCKET s) {
  const uint16_t port = bound_port(s);
  std::lock_guard lock(g_ports_mutex);
  auto it = ports().find(port);
  return it == ports().end() ? PortState{} : it->second;
}

// Waits until `s` has a datagram, for at most `ms` (INFINITE: without end). True when readable.
bool readable_within(SOCKET s, DWORD ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval t{};
  t.tv_sec = static_cast<long>(ms / 1000);
  t.tv_usec = static_cast<long>(ms % 1000) * 1000;
  return ::select(0, &set, nullptr, nullptr, ms == INFINITE ? nullptr : &t) > 0;
}

// A blocked receive looks at the shut flag this often (the wake-up datagram is usually faster).
constexpr DWORD kSliceMs = 100;

}  // namespace

std::string UdpAddress::text() const {
  winsock_started();
  char buffer[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer) == nullptr) return "?";
  return v6 ? fmt::format("[{}]:{}", buffer, port) : fmt::format("{}:{}", buffer, port);
}

Result<UdpSocket> UdpSocket::bind_loopback(uint16_t port, bool* in_use) {
  if (in_use) *in_use = false;
  if (!winsock_started()) return fail("Winsock cannot be started");
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_socket_error();
  UdpSocket socket(as_fd(s));
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return last_socket_error();
  }
  BOOL report = FALSE;
  DWORD returned = 0;
  // Not fatal where it is not known: the receive loop then sees the error and goes on.
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  sockaddr_storage address;
  const int length = to_sockaddr(UdpAddress::loopback(port), address);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = ::WSAGetLastError();
    if (in_use) *in_use = err == WSAEADDRINUSE || err == WSAEACCES;
    return socket_error(err);
  }
  std::lock_guard lock(g_ports_mutex);
  ports()[bound_port(s)] = PortState{};  // a new socket on a port used before
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::closesocket(as_socket(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::closesocket(as_socket(fd_));
}

Status UdpSocket::block_forever() {
  const uint16_t port = bound_port(as_socket(fd_));
  std::lock_guard lock(g_ports_mutex);
  ports()[port].timeout_ms = 0;
  return {};
}

Status UdpSocket::receive_timeout(std::chrono::microseconds timeout) {
  // Whole milliseconds, rounded up: a time-out never ends sooner than asked.
  const long long us = std::max<long long>(timeout.count(), 1);
  const DWORD ms = static_cast<DWORD>(std::min<long long>((us + 999) / 1000, INFINITE - 1));
  const uint16_t port = bound_port(as_socket(fd_));
  std::lock_guard lock(g_ports_mutex);
  ports()[port].timeout_ms = ms;
  return {};
}

Result<uint16_t> UdpSocket::local_port() const {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(as_socket(fd_), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return last_socket_error();
  return from_sockaddr(address).port;
}

Result<UdpSocket> UdpSocket::clone() const {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(as_socket(fd_), ::GetCurrentProcessId(), &info) != 0)
    return last_socket_error();
  const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_socket_error();
  return UdpSocket(as_fd(s));
}

Result<std::size_t> UdpSocket::receive(std::span<uint8_t> buffer, UdpAddress& from) {
  const SOCKET s = as_socket(fd_);
  const DWORD timeout = state_of(s).timeout_ms;
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    if (state_of(s).shut) {
      from = UdpAddress{};
      return std::size_t{0};
    }
    DWORD slice = kSliceMs;
    if (timeout != 0) {
      const ULONGLONG spent = ::GetTickCount64() - start;
      if (spent >= timeout) return socket_error(WSAETIMEDOUT);
      slice = std::min<DWORD>(slice, static_cast<DWORD>(timeout - spent));
    }
    if (!readable_within(s, slice)) continue;
    if (state_of(s).shut) continue;  // the wake-up datagram, or anything after the shut-down
    sockaddr_storage address{};
    int length = sizeof address;
    const int n = ::recvfrom(s, reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0,
                             reinterpret_cast<sockaddr*>(&address), &length);
    if (n < 0) {
      const int err = ::WSAGetLastError();
      // A longer datagram is cut to fit, as on POSIX systems; its start was kept.
      if (err == WSAEMSGSIZE) {
        from = from_sockaddr(address);
        return buffer.size();
      }
      // An ICMP report of an earlier send (where it could not be switched off): not a failure of
      // this socket.
      if (err == WSAECONNRESET) continue;
      return socket_error(err);
    }
    from = from_sockaddr(address);
    return static_cast<std::size_t>(n);
  }
}

bool UdpSocket::wait_readable(std::chrono::milliseconds timeout) {
  return readable_within(as_socket(fd_),
                         static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1)));
}

bool UdpSocket::send_to(std::span<const uint8_t> bytes, const UdpAddress& to) {
  sockaddr_storage address;
  const int length = to_sockaddr(to, address);
  return ::sendto(as_socket(fd_), reinterpret_cast<const char*>(bytes.data()),
                  static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&address),
                  length) == static_cast<int>(bytes.size());
}

void UdpSocket::shut_down() {
  const SOCKET s = as_socket(fd_);
  const uint16_t port = bound_port(s);
  {
    std::lock_guard lock(g_ports_mutex);
    ports()[port].shut = true;
  }
  // Wakes a waiting receive now rather than at the end of its slice.
  const uint8_t none = 0;
  send_to(std::span<const uint8_t>(&none, 0), UdpAddress::loopback(port));
}

}  // namespace melvark::platform

namespace melvark::platform {

namespace {

// The process's user, as the SID of its token's user, copied into `out`. False when it cannot
// be read (the process is gone, or belongs to a user whose processes we may not look into).
bool process_user(DWORD pid, std::vector<uint8_t>& out) {
  HANDLE process = pid == ::GetCurrentProcessId()
                       ? ::GetCurrentProcess()
                       : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  HANDLE token = nullptr;
  const bool opened = ::OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
  if (pid != ::GetCurrentProcessId()) ::CloseHandle(process);
  if (!opened) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  const bool read = size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!read) return false;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return false;
  const auto* bytes = static_cast<const uint8_t*>(sid);
  out.assign(bytes, bytes + ::GetLengthSid(sid));
  return true;
}

// The system's table of UDP sockets with their owning processes, for one address family.
template <class Table>
std::unique_ptr<uint8_t[]> udp_table(ULONG family) {
  DWORD size = 0;
  std::unique_ptr<uint8_t[]> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {  // the table may grow between the two calls
    const DWORD r = ::GetExtendedUdpTable(buffer.get(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    if (r == NO_ERROR) return buffer;
    if (r != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    buffer = std::make_unique<uint8_t[]>(size);
  }
  return nullptr;
}

// Whether a socket bound to `local` (4 or 16 bytes) holds `from`'s address: the same address, the
// wildcard, or (an IPv6 socket) the IPv4 address mapped into IPv6.
bool holds(const uint8_t* local, bool v6, const UdpAddress& from) {
  static constexpr uint8_t kNone[16] = {};
  const std::size_t n = v6 ? 16 : 4;
  if (std::equal(local, local + n, kNone)) return true;
  if (v6 == from.v6) return std::equal(local, local + n, from.ip.begin());
  if (!v6) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(kMapped, kMapped + 12, local) && std::equal(local + 12, local + 16, from.ip.begin());
}

}  // namespace

// UDP carries no sender; the system's table of UDP sockets, read anew at every call, names the
// process that holds the sender's port now, and that process's token names its user, compared
// with ours by SID. A process that we may not open belongs to another user (or to the system). A
// row without a process (pid 0: the system cannot tell it, as under Wine) leaves the sender
// unknown, unless another user's row tells enough.
SenderOwner udp_sender_owner(const UdpAddress& from) {
  if (from.port == 0) return SenderOwner::kUnknown;
  std::vector<uint8_t> me;
  if (!process_user(::GetCurrentProcessId(), me)) return SenderOwner::kUnknown;
  std::set<DWORD> owners;
  bool read = false;
  if (auto table = udp_table<MIB_UDP6TABLE_OWNER_PID>(AF_INET6)) {
    read = true;
    const auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(table.get());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_UDP6ROW_OWNER_PID& row = t->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != from.port) continue;
      if (holds(row.ucLocalAddr, true, from)) owners.insert(row.dwOwningPid);
    }
  }
  if (!from.v6) {
    if (auto table = udp_table<MIB_UDPTABLE_OWNER_PID>(AF_INET)) {
      read = true;
      const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(table.get());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const MIB_UDPROW_OWNER_PID& row = t->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != from.port) continue;
        uint8_t local[4];
        std::memcpy(local, &row.dwLocalAddr, 4);  // network order, as the address bytes
        if (holds(local, false, from)) owners.insert(row.dwOwningPid);
      }
    }
  }
  if (!read) return SenderOwner::kUnknown;
  const bool ownerless = owners.erase(0) > 0;
  for (DWORD pid : owners) {
    std::vector<uint8_t> user;
    if (!process_user(pid, user) || user != me) return SenderOwner::kOtherUser;
  }
  if (owners.empty() || ownerless) return SenderOwner::kUnknown;
  return SenderOwner::kThisUser;
}

}  // namespace melvark::platform
