/*
 * Checks how classifyAcceptFailure sorts a failed accept from its error code and the listener's
 * descriptor. No accept is made: each row supplies a code and picks one of three descriptors,
 * which the test body prepares before the call. EINVAL is the code whose answer depends on the
 * descriptor: a listening socket gives kConnectionGone, a socket that is only bound or -1 gives
 * kLasting.
 */
#include "lib/http/accept_failure.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "lib/unique_fd.hpp"
#include "tests/support/loopback.hpp"

namespace vesnaro::http {
namespace {

enum class Listener { listening, boundOnly, closed };

struct AcceptCase {
  const char* name;
  int code;
  Listener listener;
  AcceptFailure expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure instead
// of its raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

const AcceptCase kAcceptCases[] = {
    // XNU: the client reset before the accept, and Asio's SO_NOSIGPIPE on the new socket failed.
    {"reset_connection_on_a_listener", EINVAL, Listener::listening, AcceptFailure::kConnectionGone},
    {"einval_from_a_socket_that_never_listened", EINVAL, Listener::boundOnly,
     AcceptFailure::kLasting},
    {"einval_from_a_closed_descriptor", EINVAL, Listener::closed, AcceptFailure::kLasting},
    {"descriptors_exhausted", EMFILE, Listener::listening, AcceptFailure::kTemporary},
    {"descriptors_exhausted_without_asking", EMFILE, Listener::boundOnly,
     AcceptFailure::kTemporary},
    {"aborted_connection", ECONNABORTED, Listener::listening, AcceptFailure::kTemporary},
    {"bad_descriptor", EBADF, Listener::listening, AcceptFailure::kLasting},
    {"not_a_socket", ENOTSOCK, Listener::listening, AcceptFailure::kLasting},
};

class AcceptFailureKind : public ::testing::TestWithParam<AcceptCase> {};

// Real sockets, so the question put to the listener is the system's own answer.
TEST_P(AcceptFailureKind, CodeAndListenerDecide) {
  const AcceptCase& c = GetParam();
  testing::LoopbackListener listening = testing::listenLoopback();
  UniqueFd boundOnly(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one. listen is deliberately not called on
  // this socket, which is what sets it apart from the first.
  ASSERT_EQ(::bind(boundOnly.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closed is passed as -1 because the number of a descriptor that was really closed could be
  // handed out again to another socket.
  int fd = c.listener == Listener::listening   ? listening.fd.get()
           : c.listener == Listener::boundOnly ? boundOnly.get()
                                               : -1;
  EXPECT_EQ(classifyAcceptFailure(c.code, fd), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, AcceptFailureKind, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::http
