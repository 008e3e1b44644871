#include "tests/support/socket_pair.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace vesnaro::testing {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kReadSize = 256 * 1024;  // more than any one send in the tests
}  // namespace

SocketPair::SocketPair(int type, int bufferBytes) {
  int ends[2];
  if (::socketpair(AF_UNIX, type, 0, ends) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }
  if (bufferBytes > 0) {
    EXPECT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes), 0);
    EXPECT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes), 0);
  }
  // The engine's sockets are TCP; a local one answers the same calls.
  near_.assign(asio::ip::tcp::v4(), ends[0]);
  far_.assign(asio::ip::tcp::v4(), ends[1]);
  near_.non_blocking(true);
  far_.non_blocking(true);
}

void SocketPair::closeFar() { far_.close(); }

// The reader alone takes from the far end, so the pieces stay in order; once the task has ended,
// whatever is left is there already, since a local send is complete when it returns.
http::Task<void> SocketPair::readFar(std::vector<std::string>& pieces, const bool& taskDone) {
  std::vector<char> buffer(kReadSize);
  while (far_.is_open()) {
    auto [ec, n] =
        co_await far_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) pieces.emplace_back(buffer.data(), n);
    if (taskDone) break;
    if (ec || n == 0) co_return;
  }
  boost::system::error_code ec;
  while (far_.is_open()) {
    std::size_t n = far_.receive(asio::buffer(buffer), 0, ec);
    if (ec || n == 0) break;
    pieces.emplace_back(buffer.data(), n);
  }
}

std::vector<std::string> SocketPair::exchange(http::Task<void> task) {
  std::vector<std::string> pieces;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(loop_, std::move(task), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
    boost::system::error_code ignored;
    far_.cancel(ignored);
  });
  asio::co_spawn(loop_, readFar(pieces, finished), [&](std::exception_ptr error) {
    if (error && !failure) failure = error;
  });
  loop_.run();
  loop_.restart();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "the task did not finish";
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

}  // namespace vesnaro::testing
