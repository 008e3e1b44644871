#include "listener.hpp"

#include <fmt/format.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/types.h>
#endif

#include "socket.hpp"
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>

namespace vesnaro::net {

namespace {

constexpr int kFallbackBacklog = 128;
constexpr int kMaxBacklog = 65535;

int readSystemBacklog() {
  long value = 0;
#ifdef _WIN32
  value = SOMAXCONN;
#elif defined(__APPLE__)
  int setting = 0;
  std::size_t size = sizeof setting;
  if (sysctlbyname("kern.ipc.somaxconn", &setting, &size, nullptr, 0) == 0) value = setting;
#else
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (!(in >> value)) value = 0;
#endif
  if (value <= 0) return kFallbackBacklog;
  return static_cast<int>(std::min<long>(value, kMaxBacklog));
}

// The system setting can only change under us by an administrator; one read per process.
int listenBacklog() {
  static const int backlog = readSystemBacklog();
  return backlog;
}

// Windows' SO_REUSEADDR would let another program bind the port we hold; exclusive use keeps
// every second listener off it there, at the price that a relaunch may find the port held while
// the last run's connections close, and take the next one.
#ifdef _WIN32
constexpr int kAddressOption = SO_EXCLUSIVEADDRUSE;
#else
constexpr int kAddressOption = SO_REUSEADDR;
#endif

// Each step names itself in the error, as "bind: address already in use".
Result<std::string> bindAndListen(int fd, const sockaddr_in& sa) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, kAddressOption, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    return Error::wrap("setsockopt", Error::fromErrno(lastSocketError()));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Error::wrap("bind", Error::fromErrno(lastSocketError()));
  }
  if (::listen(fd, listenBacklog()) != 0) {
    return Error::wrap("listen", Error::fromErrno(lastSocketError()));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Error::wrap("getsockname", Error::fromErrno(lastSocketError()));
  }
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(bound.sin_port));
}

}  // namespace

Status Listener::close() {
  if (!fd_) return {};
#ifdef _WIN32
  int closed = ::closesocket(static_cast<SOCKET>(fd_.release()));
#else
  int closed = ::close(fd_.release());
#endif
  if (closed != 0) {
    return Error::wrap(fmt::format("close tcp4 {}", localAddress_),
                       Error::fromErrno(lastSocketError()));
  }
  return {};
}

Result<Listener> listenTcp(std::string_view network, std::string_view address) {
  std::string context = fmt::format("listen {} {}", network, address);
  if (network != "tcp4")
    return Error::make(fmt::format("{}: unknown network {}", context, network));
  std::optional<sockaddr_in> sa = parseIpv4Address(address);
  if (!sa) {
    return Error::make(fmt::format("{}: address is not a numeric IPv4 address and port", context));
  }
  Result<UniqueSocket> fd = openStreamSocket();
  if (!fd) return Error::wrap(context, fd.error());
  Result<std::string> local = bindAndListen(fd->get(), *sa);
  if (!local) return Error::wrap(context, local.error());
  return Listener(std::move(*fd), std::move(*local));
}

}  // namespace vesnaro::net
