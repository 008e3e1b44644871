// SocketOutput: every byte the engine sends, from memory or from a file, over a connection's
// non-blocking socket; a coroutine waits while the socket is full, and the sends that never wait
// let a caller skip that coroutine while the socket takes everything. It reports failures and
// leaves what they mean for the request to its caller.
#pragma once

#include <sys/types.h>
#ifndef _WIN32
#include <sys/uio.h>
#endif

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string_view>

#include "../error.hpp"
#include "handler.hpp"

#ifdef _WIN32
// Windows has no writev; its sends take pieces of another layout, made from these at the call.
struct iovec {
  void* iov_base;
  std::size_t iov_len;
};
#endif

namespace vesnaro::http {

// Bound to the loop's own executor type, which is a pointer where a polymorphic one is six: each
// pending operation of every connection keeps a copy.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// What a file send reports when the file holds fewer bytes than it was asked to send:
// "http: file ended before the length to send".
const Error& fileEndedEarly();

inline iovec toIovec(std::string_view bytes) {
  return iovec{const_cast<char*>(bytes.data()), bytes.size()};
}

// Moves iov and count past the first bytes of what they hold, and past empty pieces there.
void skipSent(iovec*& iov, int& count, std::size_t bytes);

// A view of the socket; copies send over the same one. A closed socket fails every send.
class SocketOutput {
 public:
  SocketOutput() = default;  // over no socket: assign one before the first send
  explicit SocketOutput(Socket& socket) : socket_(&socket) {}

  // Where the system lets the socket itself refuse SIGPIPE, it does so from now on.
  void refuseSigpipe();
  // One sendmsg(2) that never waits, retried on EINTR: the bytes sent, or minus the error number.
  ssize_t sendOnce(iovec* iov, int count);
  // The error a send reports for the error number a call gave.
  static Error sendFailed(int code);
  // What of iov the socket takes now, never waiting: true once all of it went, false when the
  // socket filled first. iov and count move past what went.
  Result<bool> sendNow(iovec*& iov, int& count);
  // All of iov, in order, waiting while the socket is full; iov is used up.
  Task<Status> sendAll(iovec* iov, int count);
  Task<Status> sendAll(std::string_view bytes);
  // The rest of iov once sendNow found the socket full: it waits first.
  Task<Status> sendRest(iovec* iov, int count);

  enum class FileProgress { kSent, kFull, kRefused };
  // What of length bytes of fd from offset the kernel sends now, never waiting, straight from
  // the page cache; offset and length move past what went. kRefused: it cannot send from fd at
  // all (sendFileRest copies then). fd stays the caller's and its file position is not used.
  Result<FileProgress> sendFileNow(int fd, std::uint64_t& offset, std::uint64_t& length);
  // The rest of the file from where sendFileNow stopped with progress.
  Task<Status> sendFileRest(int fd, std::uint64_t offset, std::uint64_t length,
                            FileProgress progress);

 private:
  Task<Status> copyFile(int fd, std::uint64_t offset, std::uint64_t length);
  Task<bool> waitWritable();

  Socket* socket_ = nullptr;
};

}  // namespace vesnaro::http
