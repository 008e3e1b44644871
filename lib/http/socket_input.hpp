// What a connection's reads tell its socket's reactor. Asio tries every read at once before it
// waits for readiness, and after a read that came back short that try is a system call that
// finds nothing: a connection of request and answer pays one per request.
#pragma once

#include <cstddef>

#include "socket_output.hpp"

namespace vesnaro::http {

// Called in the completion of a read that took `read` bytes into `room`, before anything else
// reads the socket: a short read emptied the socket's queue, so the next read waits for
// readiness instead of trying first; bytes that come later still make the socket ready, and so
// does the peer's close. The first short read of a socket only asks its readiness events to
// report that close. The socket's loop must be run by one thread. Where the reactor keeps no
// such mark (kqueue, and the portable build), or on a Boost release other than the one the mark
// was checked against, every read tries first as before.
void noteRead(Socket& socket, std::size_t read, std::size_t room);

// Whether noteRead clears the mark in this build.
bool marksDrainedReads();

}  // namespace vesnaro::http
