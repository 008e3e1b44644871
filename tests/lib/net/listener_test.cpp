/*
 * Opens real IPv4 listeners on loopback and inspects the sockets through system calls. Successful
 * cases check the reported address, the socket's options and who owns the descriptor after close
 * or release. Failing cases check the error text, which names the network, the address and the
 * reason, and some also compare the next free descriptor number before and after to show that no
 * socket is left behind. That comparison needs nothing else to open or close descriptors in
 * between.
 */
#include "lib/net/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <iostream>

namespace vesnaro::net {
namespace {

int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return -1;
  return ntohs(sa.sin_port);
}

// Returns -1 on failure, a value that the on/off options and the address family checked here don't
// take.
int intOption(int fd, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) return -1;
  return value;
}

// The descriptor number the next open would get; a leaked socket moves it.
int nextFreeFd() {
  // dup gives the lowest free number and needs descriptor 0 to be open.
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(ListenTcp, ReportsTheBoundAddressAsText) {
  Result<Listener> first = listenTcp("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  int port = boundPort(first->fd());
  ASSERT_GT(port, 0);
  EXPECT_EQ(first->localAddress(), fmt::format("127.0.0.1:{}", port));

  // A port asked for by number reads back byte for byte as it was asked for.
  ASSERT_TRUE(first->close());
  std::string address = fmt::format("127.0.0.1:{}", port);
  Result<Listener> again = listenTcp("tcp4", address);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->localAddress(), address);
}

TEST(ListenTcp, SocketIsListeningCloseOnExecNonBlockingWithAddressReuse) {
  Result<Listener> ln = listenTcp("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  int fd = ln->fd();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(intOption(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(fd, SO_ACCEPTCONN), 1);
#ifdef SO_DOMAIN
  EXPECT_EQ(intOption(fd, SO_DOMAIN), AF_INET);
#endif
}

TEST(ListenTcp, TakenPortFailsAtBindAndLeaksNoSocket) {
  Result<Listener> holder = listenTcp("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(holder) << holder.error().message();
  const std::string address = holder->localAddress();
  // Taken while holder is open, so its socket is already counted and a change can come from the
  // second attempt alone.
  int before = nextFreeFd();
  Result<Listener> second = listenTcp("tcp4", address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            fmt::format("listen tcp4 {}: bind: address already in use", address));
  EXPECT_TRUE(second.error().is(Error::fromErrno(EADDRINUSE)));
  EXPECT_EQ(nextFreeFd(), before);
}

// The server side closes first, so its end of the connection waits in TIME_WAIT; only address
// reuse lets a new listener take the port at once.
TEST(ListenTcp, RebindsAPortWhoseConnectionIsStillClosing) {
  Result<Listener> ln = listenTcp("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  const std::string address = ln->localAddress();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(boundPort(ln->fd())));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The listener is non-blocking, so accept would fail with EAGAIN if the connection weren't
  // queued yet; poll waits for it up to 5 seconds.
  pollfd entry{ln->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  UniqueFd accepted(::accept(ln->fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  // The order decides which side gets TIME_WAIT: the server sends its FIN first, the client sees
  // it and then closes, and the waiting state falls to the side that closed first, which holds the
  // port under test.
  accepted.reset();
  char byte;
  ASSERT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // the server's FIN has arrived
  client.reset();
  ASSERT_TRUE(ln->close());

  Result<Listener> again = listenTcp("tcp4", address);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->localAddress(), address);
}

struct RefusalCase {
  const char* name;
  const char* network;
  const char* address;
  const char* message;
};

// The system's own words for EADDRNOTAVAIL.
constexpr const char* kForeignAddressRefusal =
#ifdef __APPLE__
    "listen tcp4 192.0.2.1:0: bind: can't assign requested address";
#else
    "listen tcp4 192.0.2.1:0: bind: cannot assign requested address";
#endif

// Addresses are checked strictly: a port beyond 65535, a sign, a name or a shortened dotted form
// is refused, though common resolver functions accept some of these. The last row passes that
// check and fails at bind, as its address comes from a block reserved for documentation that no
// interface should hold.
const RefusalCase kRefusalCases[] = {
    {"network_tcp", "tcp", "127.0.0.1:0", "listen tcp 127.0.0.1:0: unknown network tcp"},
    {"network_tcp6", "tcp6", "127.0.0.1:0", "listen tcp6 127.0.0.1:0: unknown network tcp6"},
    {"host_name", "tcp4", "localhost:0",
     "listen tcp4 localhost:0: address is not a numeric IPv4 address and port"},
    {"no_port", "tcp4", "127.0.0.1",
     "listen tcp4 127.0.0.1: address is not a numeric IPv4 address and port"},
    {"empty_port", "tcp4",
     "127.0.0.1:", "listen tcp4 127.0.0.1:: address is not a numeric IPv4 address and port"},
    {"port_too_big", "tcp4", "127.0.0.1:65536",
     "listen tcp4 127.0.0.1:65536: address is not a numeric IPv4 address and port"},
    {"service_name", "tcp4", "127.0.0.1:http",
     "listen tcp4 127.0.0.1:http: address is not a numeric IPv4 address and port"},
    {"signed_port", "tcp4", "127.0.0.1:+1",
     "listen tcp4 127.0.0.1:+1: address is not a numeric IPv4 address and port"},
    {"short_form", "tcp4", "127.1:0",
     "listen tcp4 127.1:0: address is not a numeric IPv4 address and port"},
    {"ipv6", "tcp4", "[::1]:0",
     "listen tcp4 [::1]:0: address is not a numeric IPv4 address and port"},
    {"foreign_address", "tcp4", "192.0.2.1:0", kForeignAddressRefusal},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NamesTheAttemptAndLeaksNoSocket) {
  const RefusalCase& c = GetParam();
  int before = nextFreeFd();
  Result<Listener> ln = listenTcp(c.network, c.address);
  ASSERT_FALSE(ln);
  EXPECT_EQ(ln.error().message(), c.message);
  EXPECT_EQ(nextFreeFd(), before);
}

INSTANTIATE_TEST_SUITE_P(All, Refusal, testing::ValuesIn(kRefusalCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ListenTcpDeathTest, NoDescriptorLeftFailsAtSocket) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime itself needs descriptors to check memory";
#endif
  // The block runs in a child, so the lowered limit doesn't touch the other tests. A soft limit of
  // n allows descriptors 0 to n-1: if 5 is the next free number, a limit of 5 makes the next
  // socket call fail with EMFILE. The child exits with 0 whether or not listening worked, so the
  // text on stderr decides.
  EXPECT_EXIT(
      {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(nextFreeFd());
        ::setrlimit(RLIMIT_NOFILE, &limit);
        Result<Listener> ln = listenTcp("tcp4", "127.0.0.1:0");
        std::cerr << (ln ? std::string("listening") : ln.error().message()) << std::endl;
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "listen tcp4 127\\.0\\.0\\.1:0: socket: too many open files");
}

TEST(Listener, CloseReleasesOnceAndIsThenANoOp) {
  Result<Listener> ln = listenTcp("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  // The number is saved before closing, so fcntl can show that the kernel released it: it fails
  // with -1 on a closed descriptor.
  int fd = ln->fd();
  ASSERT_TRUE(ln->close());
  EXPECT_FALSE(ln->isOpen());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(ln->close());
}

TEST(Listener, ReleaseHandsTheSocketOver) {
  Result<Listener> ln = listenTcp("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  // Ownership moves to fd, which closes the socket at the end of the test. The close on the
  // emptied listener must then leave the socket alone, as the last check shows by finding it still
  // listening.
  UniqueFd fd = ln->release();
  EXPECT_FALSE(ln->isOpen());
  EXPECT_TRUE(ln->close());
  EXPECT_EQ(intOption(fd.get(), SO_ACCEPTCONN), 1);
}

}  // namespace
}  // namespace vesnaro::net
