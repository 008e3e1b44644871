/*
 * Opens the TCP sockets and reads the addresses that the networking code starts from, hiding where
 * Winsock, macOS and other Unix systems differ. Each platform branch of the opener ends with the
 * same non-blocking, non-inherited socket or an error naming the failed step. Address parsing
 * touches no socket and can run before or after opening one.
 */
#include "socket.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

namespace vesnaro::net {

// Read it straight after the failing call, since a later call may overwrite the number.
int lastSocketError() {
#ifdef _WIN32
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

bool isWouldBlock(int code) {
#ifdef _WIN32
  return code == WSAEWOULDBLOCK;
#else
  // POSIX lets the two codes differ, so both are tested.
  return code == EAGAIN || code == EWOULDBLOCK;
#endif
}

int pollSockets(pollfd* entries, unsigned count, int timeoutMs) {
#ifdef _WIN32
  return ::WSAPoll(entries, count, timeoutMs);
#else
  return ::poll(entries, count, timeoutMs);
#endif
}

#ifdef _WIN32
namespace {
// Winsock wants WSAStartup once per process before its first call; nothing ever undoes it.
bool startWinsock() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
}  // namespace
#endif

Result<UniqueSocket> openStreamSocket() {
#ifdef _WIN32
  // The static's initialiser runs once, even when threads race here; later calls reuse its result.
  static const bool started = startWinsock();
  if (!started) return Error::wrap("socket", Error::fromErrno(lastSocketError()));
  // Overlapped, as Asio's completion port needs; never inherited by a process we start.
  SOCKET raw = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return Error::wrap("socket", Error::fromErrno(lastSocketError()));
  UniqueSocket fd(static_cast<int>(raw));
  u_long on = 1;
  if (::ioctlsocket(raw, FIONBIO, &on) != 0) {
    return Error::wrap("setnonblock", Error::fromErrno(lastSocketError()));
  }
  return fd;
#elif defined(__APPLE__)
  UniqueSocket fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return Error::wrap("socket", Error::fromErrno(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Testing flags before F_SETFL keeps a failed F_GETFL's -1 from being written back as flags.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::wrap("setnonblock", Error::fromErrno(errno));
  }
  return fd;
#else
  // Setting both flags at creation leaves no gap in which another thread's fork and exec could
  // inherit the socket.
  UniqueSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::wrap("socket", Error::fromErrno(errno));
  return fd;
#endif
}

std::optional<sockaddr_in> parseIpv4Address(std::string_view hostPort) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(hostPort.substr(0, colon));
  std::string_view port = hostPort.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end test refuses "80x"; 70000 fits an unsigned
  // and needs the range test.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(value));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

}  // namespace vesnaro::net
