// SocketPair: two connected local sockets on one event loop, for driving the engine's output
// without a server or threads: the near end for the code under test, the far end read to its
// end meanwhile.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "lib/http/handler.hpp"
#include "lib/http/socket_output.hpp"

namespace vesnaro::testing {

class SocketPair {
 public:
  // type is SOCK_STREAM, or SOCK_DGRAM where each send must stay apart; bufferBytes, when not 0,
  // bounds the near end's send and the far end's receive buffer, so large sends meet a full
  // socket.
  explicit SocketPair(int type, int bufferBytes = 0);

  http::Socket& near() { return near_; }
  http::SocketOutput output() { return http::SocketOutput(near_); }
  // Sends to the near end fail from now on.
  void closeFar();

  // Runs task on the loop while the far end is read, and reads what is left once it ends: what
  // arrived, a piece per read (for SOCK_DGRAM, a piece per send).
  std::vector<std::string> exchange(http::Task<void> task);

 private:
  http::Task<void> readFar(std::vector<std::string>& pieces, const bool& taskDone);

  boost::asio::io_context loop_{1};
  http::Socket near_{loop_};
  http::Socket far_{loop_};
};

// The pieces one after another.
std::string joined(const std::vector<std::string>& pieces);

}  // namespace vesnaro::testing
