// The IPv4 stream socket every listener and client here starts from, the one reading of
// the "A.B.C.D:PORT" addresses both take, and the few calls where Winsock differs from the
// sockets of Unix.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <string_view>

#include "../error.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::net {

// Close-on-exec (no child started later inherits it) and non-blocking. Failures name their
// step: "socket: ..." or "setnonblock: ...".
Result<UniqueSocket> openStreamSocket();

// The error number of the last failed socket call on this thread (errno, or Winsock's own).
int lastSocketError();
// Whether code means the call would have had to wait (EAGAIN, WSAEWOULDBLOCK).
bool isWouldBlock(int code);
// poll(2), or WSAPoll where Winsock has it under that name.
int pollSockets(pollfd* entries, unsigned count, int timeoutMs);

// A numeric IPv4 host, a colon and a decimal port of 0 to 65535; nullopt for anything else.
std::optional<sockaddr_in> parseIpv4Address(std::string_view hostPort);

}  // namespace vesnaro::net
