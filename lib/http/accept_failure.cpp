#include "accept_failure.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cerrno>

namespace vesnaro::http {

namespace {

// Failures that say nothing about the listener itself: the next accept may well succeed.
bool isTemporaryAcceptError(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
#if defined(EHOSTDOWN)
    case EHOSTDOWN:
#endif
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
#if defined(ENONET)
    case ENONET:
#endif
#ifdef _WIN32  // Asio passes Winsock's own numbers on
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
    case WSAENETDOWN:
#endif
      return true;
    default:
      return false;
  }
}

bool isListening(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &size) ==
             0 &&
         listening != 0;
}

}  // namespace

// A connection reset before it was accepted leaves XNU a socket that refuses every option with
// EINVAL, so the SO_NOSIGPIPE that Asio sets right after accept(2) fails and the socket is
// closed: only that connection is gone. EINVAL from a socket that no longer listens is lasting.
AcceptFailure classifyAcceptFailure(int code, int listenerFd) {
  if (isTemporaryAcceptError(code)) return AcceptFailure::kTemporary;
  if (code == EINVAL && isListening(listenerFd)) return AcceptFailure::kConnectionGone;
  return AcceptFailure::kLasting;
}

}  // namespace vesnaro::http
