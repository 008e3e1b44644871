#include "socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace vesnaro::net {

Result<UniqueFd> openStreamSocket() {
#ifdef __APPLE__
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return Error::wrap("socket", Error::fromErrno(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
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

}  // namespace vesnaro::net
