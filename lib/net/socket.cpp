/*
 * Opens the non-blocking socket and reads the address that it will be used with. Linux sets both
 * descriptor flags in the socket call itself, while macOS needs fcntl calls afterwards. Address
 * parsing uses no name lookup, so it cannot block.
 */
#include "socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

namespace vesnaro::net {

Result<UniqueFd> openStreamSocket() {
#ifdef __APPLE__
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return Error::wrap("socket", Error::fromErrno(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  // A failed F_GETFL leaves flags at -1; testing it first keeps that from being written back as a
  // flag set.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::wrap("setnonblock", Error::fromErrno(errno));
  }
  return fd;
#else
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  // from_chars stops at the first non-digit, so the end check is what refuses "80x"; a sign or
  // leading space fails outright.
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
