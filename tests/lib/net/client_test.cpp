/*
 * Runs the status client against real loopback sockets. A one-shot server on its own thread takes
 * a single connection, stores the request head, lets the test write an answer and then waits for
 * the client to close. Tests compare the exact request bytes, the status code, or the error text
 * and its cause; other cases fail earlier, at the URL or at connecting, and need no server.
 */
#include "lib/net/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>

#include "lib/context.hpp"
#include "lib/unique_fd.hpp"
#include "tests/support/os.hpp"

namespace vesnaro::net {
namespace {

using namespace std::chrono_literals;

UniqueFd boundLoopbackSocket() {
  UniqueFd fd = vesnaro::testing::openStreamSocket();
  // Port 0 stays in the zeroed address, so the kernel picks a free port and parallel runs don't
  // collide. If bind fails, the result holds no descriptor.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
  return fd;
}

int portOf(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// send may take part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// client that has closed into an error, not a SIGPIPE that would kill the test process; the error
// ends sending quietly, as can happen when a body is left unread.
void sendBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers one connection: reads the request head, lets respond write to the socket, then
// keeps the connection open until the client closes it, so a client that waits for the end
// of the body or of the connection runs into its own limit.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> respond)
      : listener_(boundLoopbackSocket()), respond_(std::move(respond)) {
    ::listen(listener_.get(), 4);
    // The socket already listens here, so a client may connect before the thread runs and wait in
    // the queue. The thread starts last, once the members it uses are built.
    thread_ = std::thread([this] { serveOne(); });
  }
  ~OneShotServer() {
    // request() may have joined already, and joining twice throws.
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", portOf(listener_.get()), path);
  }
  // Valid once the client has finished.
  const std::string& request() {
    // Joining first means the server thread has finished writing request_. That thread waits for
    // the client to close, so a call before then would block; a second call would throw, as the
    // thread is no longer joinable.
    thread_.join();
    return request_;
  }

 private:
  void serveOne() {
    pollfd entry{listener_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 10'000) != 1) return;  // hang guard
    UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    // Bounds each later recv at 10 seconds, so a silent client that keeps the connection open
    // can't hang the join.
    timeval guard{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char buffer[1024];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    respond_(conn.get());
    while (::recv(conn.get(), buffer, sizeof buffer, 0) > 0) {
    }
  }

  UniqueFd listener_;
  std::function<void(int)> respond_;
  std::string request_;
  std::thread thread_;
};

std::function<void(int)> answer(std::string bytes, bool byteByByte = false) {
  // The bytes are captured by value because the server calls this after answer has returned.
  return [bytes, byteByByte](int fd) {
    if (!byteByByte) return sendBytes(fd, bytes);
    // Without TCP_NODELAY the kernel could gather the single bytes into larger segments, and the
    // client would not have to assemble the head from pieces.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (char c : bytes) sendBytes(fd, std::string_view(&c, 1));
  };
}

TEST(GetStatus, SendsOneDirectGetWithoutOrigin) {
  OneShotServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  std::string url = server.url("/play/index.html?level=2");
  Result<int> status = getStatus(url, 5s, "tester/1.0");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 200);
  // Skips the scheme and its slashes, 7 characters, and stops at the next slash. With a 5-digit
  // port that slash has index 22, so 15 characters are taken.
  std::string authority = url.substr(7, url.find('/', 7) - 7);
  EXPECT_EQ(server.request(), "GET /play/index.html?level=2 HTTP/1.1\r\nHost: " + authority +
                                  "\r\nUser-Agent: tester/1.0\r\nConnection: close\r\n\r\n");
}

TEST(GetStatus, UrlWithoutPathAsksForTheRootAndNoAgentSendsNoAgentField) {
  OneShotServer server(answer("HTTP/1.1 200 OK\r\n\r\n"));
  std::string url = server.url("");
  Result<int> status = getStatus(url, 5s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(server.request(),
            "GET / HTTP/1.1\r\nHost: " + url.substr(7) + "\r\nConnection: close\r\n\r\n");
}

struct ResponseCase {
  const char* name;
  std::string response;
  bool byteByByte;
  bool closesAfter;     // the server ends its side once the response is out
  int status;           // when the exchange succeeds
  const char* failure;  // after "Get \"URL\": "; nullptr on success
};

// Less than the 1,000,000 bytes the header announces, so a client that read the body to its end
// would wait for the rest.
const std::string kLongBody(200'000, 'x');

const ResponseCase kResponseCases[] = {
    {"ok_body_left_unread", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + kLongBody, false,
     false, 200, nullptr},
    {"ok_byte_by_byte", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, false, 200,
     nullptr},
    {"not_found", "HTTP/1.1 404 Not Found\r\n\r\n", false, false, 404, nullptr},
    {"http_1_0", "HTTP/1.0 503 Service Unavailable\r\n\r\n", false, false, 503, nullptr},
    {"no_reason", "HTTP/1.1 204\r\n\r\n", false, false, 204, nullptr},
    {"not_http", "SSH-2.0-OpenSSH\r\n\r\n", false, false, 0,
     "malformed HTTP status line \"SSH-2.0-OpenSSH\""},
    {"short_code", "HTTP/1.1 20 OK\r\n\r\n", false, false, 0,
     "malformed HTTP status line \"HTTP/1.1 20 OK\""},
    {"letters_in_code", "HTTP/1.1 2x0 OK\r\n\r\n", false, false, 0,
     "malformed HTTP status line \"HTTP/1.1 2x0 OK\""},
    {"version_2", "HTTP/2 200\r\n\r\n", false, false, 0,
     "malformed HTTP status line \"HTTP/2 200\""},
    {"head_cut_short", "HTTP/1.1 200 OK\r\nServer: x\r\n", false, true, 0,
     "connection closed before the response header ended"},
    {"head_too_long", "HTTP/1.1 200 OK\r\nX: " + std::string(70'000, 'a'), false, false, 0,
     "response header too long"},
};

class Response : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Response, StatusOrFailureFromTheHead) {
  const ResponseCase& c = GetParam();
  OneShotServer server([&c](int fd) {
    answer(c.response, c.byteByByte)(fd);
    // Ends the server's sending side alone: the client sees the end of the stream, while the
    // server can still read until the client closes.
    if (c.closesAfter) ::shutdown(fd, SHUT_WR);
  });
  std::string url = server.url("/");
  Result<int> status = getStatus(url, 5s);
  if (c.failure == nullptr) {
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, c.status);
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), fmt::format("Get \"{}\": {}", url, c.failure));
  }
}

INSTANTIATE_TEST_SUITE_P(All, Response, ::testing::ValuesIn(kResponseCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GetStatus, SilentServerEndsAtTheLimit) {
  OneShotServer server([](int) {});
  std::string url = server.url("/");
  Result<int> status = getStatus(url, 100ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            fmt::format("Get \"{}\": client timeout exceeded while awaiting headers", url));
  // The cause stays reachable behind the text, so callers can test for a timeout without matching
  // strings.
  EXPECT_TRUE(status.error().is(deadlineExceeded()));
}

TEST(GetStatus, PortWithoutListenerIsRefused) {
  // While this socket lives, no other process can take the port and start answering on it.
  UniqueFd bound = boundLoopbackSocket();  // bound, never listening: connects are refused
  std::string authority = fmt::format("127.0.0.1:{}", portOf(bound.get()));
  std::string url = "http://" + authority + "/";
  Result<int> status = getStatus(url, 5s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            fmt::format("Get \"{}\": dial tcp4 {}: connect: connection refused", url, authority));
  EXPECT_TRUE(status.error().is(Error::fromErrno(ECONNREFUSED)));
}

class BadUrl : public ::testing::TestWithParam<const char*> {};

TEST_P(BadUrl, RefusedBeforeAnyConnection) {
  Result<int> status = getStatus(GetParam(), 5s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            fmt::format("Get \"{}\": not an http://A.B.C.D:PORT/ address", GetParam()));
}

INSTANTIATE_TEST_SUITE_P(All, BadUrl,
                         ::testing::Values("https://127.0.0.1:18760/", "http://localhost:18760/",
                                           "http://127.0.0.1/", "http://127.0.0.1:0/",
                                           "http://127.0.0.1:port/", "127.0.0.1:18760/",
                                           "http://[::1]:18760/", ""));

}  // namespace
}  // namespace vesnaro::net
