// Time limits, graceful shutdown, immediate close and accept failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lib/async_wait.hpp"
#include "tests/support/os.hpp"
#include "tests/support/test_server.hpp"

namespace vesnaro::http::testing {
namespace {

using namespace std::chrono_literals;

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

Task<void> answerOk(ResponseWriter& writer, Request&) { (void)co_await writer.write("ok"); }

// A handler that holds each request until released, so a test can keep a connection busy.
struct Gate {
  Context entered = Context::withCancel();
  Context release = Context::withCancel();
  std::atomic<bool> sawCancel{false};

  HandlerPtr handler() {
    return handlerOf([this](ResponseWriter& writer, Request& request) -> Task<void> {
      entered.cancel();
      auto woke = co_await awaitAny(contextsOf(release, request.context));
      sawCancel = woke == 1u;
      (void)co_await writer.write("released");
    });
  }
};

ServerOptions limits(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
  ServerOptions options = testOptions();
  options.readHeaderTimeout = header;
  options.idleTimeout = idle;
  return options;
}

// ---- time limits

TEST(TimeLimits, SilentNewConnectionIsClosedAfterTheHeaderLimit) {
  TestServer server(handlerOf(answerOk), limits(200ms, 60s));
  LoopbackClient client(server.port());
  // Hang guard: the close itself comes from the server's header limit.
  EXPECT_TRUE(client.waitForClose(5s));
  EXPECT_EQ(client.readUntilClose(), "");
}

TEST(TimeLimits, PartialHeadIsClosedWithoutReply) {
  TestServer server(handlerOf(answerOk), limits(200ms, 60s));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_EQ(client.readUntilClose(5s), "");
}

TEST(TimeLimits, TrickledHeadCountsFromTheConnectionStart) {
  TestServer server(handlerOf(answerOk), limits(300ms, 60s));
  LoopbackClient client(server.port());
  // Every byte arrives well inside the limit, yet the head as a whole does not.
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(200, 'z');
  bool closed = false;
  for (char byte : head) {
    if (!client.send(std::string(1, byte)) || client.waitForClose(20ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
}

TEST(TimeLimits, IdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  for (const Waiting& waiting : kWaitings) {
    SCOPED_TRACE(waiting.name);
    TestServer server(handlerOf(answerOk), waitingOptions(limits(10s, 200ms), waiting));
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.send(kGet));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
    EXPECT_TRUE(client.waitForClose(5s));
  }
}

TEST(TimeLimits, IdleWaitIsNotBoundByTheHeaderLimit) {
  for (const Waiting& waiting : kWaitings) {
    SCOPED_TRACE(waiting.name);
    TestServer server(handlerOf(answerOk), waitingOptions(limits(100ms, 10s), waiting));
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.send(kGet));
    ASSERT_TRUE(client.readResponse());
    EXPECT_FALSE(client.waitForClose(400ms));
    ASSERT_TRUE(client.send(kGet));
    auto again = client.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
  }
}

TEST(TimeLimits, NoLimitWhileTheHandlerStreams) {
  TestServer server(handlerOf([](ResponseWriter& writer, Request&) -> Task<void> {
                      for (int i = 0; i < 6; ++i) {
                        (void)co_await writer.write("tick");
                        co_await writer.flusher()->flush();
                        (void)co_await awaitAny(contextsOf(Context(), Context()),
                                                Context::Clock::now() + 100ms);
                      }
                    }),
                    limits(150ms, 150ms));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(kGet));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ticktickticktickticktick");
  EXPECT_EQ(response->chunkSizes, (std::vector<std::size_t>{4, 4, 4, 4, 4, 4, 0}));
}

// ---- idle connections past the awake limit

// One loop and room for one idle connection in its frame: the second idle connection sends the
// first one to park, and both still answer whatever comes next, however it is cut.
TEST(Parking, IdleConnectionPastTheLimitParksAndStillAnswers) {
  ServerOptions options = testOptions();
  options.threads = 1;
  options.idleAwakeLimit = 1;
  TestServer server(handlerOf(answerOk), options);
  auto expectOk = [](LoopbackClient& client) {
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
  };
  LoopbackClient first(server.port());
  LoopbackClient second(server.port());
  ASSERT_TRUE(first.send(kGet));
  expectOk(first);
  ASSERT_TRUE(second.send(kGet));
  expectOk(second);
  // A split head, then a pipelined one, on the parked connection.
  ASSERT_TRUE(first.send(kGet.substr(0, 7)));
  ASSERT_TRUE(first.send(kGet.substr(7) + kGet));
  expectOk(first);
  expectOk(first);
  ASSERT_TRUE(second.send(kGet));
  expectOk(second);
}

// What a request is read into is its connection's exchange, so the handler sees which one by the
// request's address. On one loop with room for one awake idle connection, the second one to go
// idle parks the first, whose exchange goes back to the loop; a third connection then reads into
// it. A first connection that stayed awake would still hold it, and the third would get another.
TEST(Parking, ConnectionPastTheLimitGivesItsExchangeToTheNextToWake) {
  ServerOptions options = testOptions();
  options.threads = 1;
  options.idleAwakeLimit = 1;
  std::mutex mutex;
  std::vector<const Request*> seen;
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
                      {
                        std::lock_guard lock(mutex);
                        seen.push_back(&request);
                      }
                      (void)co_await writer.write("ok");
                    }),
                    options);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(kGet));
    auto response = clients.back()->readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1], seen[0]) << "the first connection, awake, holds its own";
  EXPECT_EQ(seen[2], seen[0]) << "parked, the first gave its exchange back";
}

// ---- graceful shutdown

TEST(Shutdown, ClosesIdleConnectionsRunsHooksAndEndsServe) {
  for (const Waiting& waiting : kWaitings) {
    SCOPED_TRACE(waiting.name);
    TestServer server(handlerOf(answerOk), waitingOptions(testOptions(), waiting));
    Context hookRan = Context::withCancel();
    server.server().registerOnShutdown([hookRan] { hookRan.cancel(); });
    LoopbackClient idle(server.port());
    ASSERT_TRUE(idle.send(kGet));
    ASSERT_TRUE(idle.readResponse());
    Status result = server.server().shutdown(Context::withTimeout(5s));
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(hookRan.waitFor(5s));
    EXPECT_TRUE(idle.waitForClose(5s));
    EXPECT_EQ(server.served().message(), "http: Server closed");
    LoopbackClient late(server.port());
    EXPECT_FALSE(late.isOpen());
  }
}

// Browsers open spare connections that may never carry a request; waiting on them would turn
// every stop into a deadline failure. So a connection that has received nothing is closed at once,
// however long new connections otherwise count as busy.
TEST(Shutdown, NewConnectionThatSentNothingIsClosedAtOnce) {
  for (std::chrono::milliseconds busyFor : {300ms, 60'000ms}) {
    SCOPED_TRACE(busyFor.count());
    ServerOptions options = testOptions();
    options.newConnectionBusyFor = busyFor;
    TestServer server(handlerOf(answerOk), options);
    LoopbackClient fresh(server.port());
    ASSERT_TRUE(fresh.isOpen());
    // A request on a second connection proves the first one has been accepted by now.
    LoopbackClient probe(server.port());
    ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(probe.waitForClose(5s));
    Status result = server.server().shutdown(Context::withTimeout(5s));
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(fresh.waitForClose(5s));
  }
}

TEST(Shutdown, RequestOnItsWayHoldsTheShutdownToItsDeadline) {
  ServerOptions options = testOptions();
  options.newConnectionBusyFor = 60s;
  TestServer server(handlerOf(answerOk), options);
  LoopbackClient partial(server.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
  LoopbackClient probe(server.port());  // the partial head has been read once this is served
  ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(probe.waitForClose(5s));
  Status result = server.server().shutdown(Context::withTimeout(200ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_FALSE(partial.waitForClose(50ms));
}

TEST(Shutdown, BusyRequestRunsOnAndItsConnectionClosesAfter) {
  Gate gate;
  TestServer server(gate.handler());
  LoopbackClient busy(server.port());
  ASSERT_TRUE(busy.send(kGet));
  ASSERT_TRUE(gate.entered.waitFor(5s));
  auto shutdown = std::async(std::launch::async,
                             [&] { return server.server().shutdown(Context::withTimeout(5s)); });
  // The handler is not interrupted by the shutdown, only released by the test.
  EXPECT_FALSE(busy.waitForClose(100ms));
  gate.release.cancel();
  auto response = busy.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "released");
  EXPECT_EQ(response->field("Connection"), "close");
  EXPECT_TRUE(busy.waitForClose(5s));
  Status result = shutdown.get();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_FALSE(gate.sawCancel.load());
}

TEST(Shutdown, BusyPastTheDeadlineReportsItAndCloseCutsIt) {
  Gate gate;
  TestServer server(gate.handler());
  LoopbackClient busy(server.port());
  ASSERT_TRUE(busy.send(kGet));
  ASSERT_TRUE(gate.entered.waitFor(5s));
  Status result = server.server().shutdown(Context::withTimeout(200ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_FALSE(busy.waitForClose(50ms));
  EXPECT_TRUE(server.server().close());
  EXPECT_TRUE(busy.waitForClose(5s));
  EXPECT_EQ(server.served().message(), "http: Server closed");
  EXPECT_TRUE(gate.sawCancel.load());
}

TEST(Shutdown, HookThatEndsStreamsLetsTheShutdownFinish) {
  Context service = Context::withCancel();
  TestServer server(handlerOf([service](ResponseWriter& writer, Request& request) -> Task<void> {
    co_await writer.flusher()->flush();
    (void)co_await awaitAny(contextsOf(service, request.context));
  }));
  server.server().registerOnShutdown([service] { service.cancel(); });
  std::vector<std::unique_ptr<LoopbackClient>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<LoopbackClient>(server.port()));
    ASSERT_TRUE(streams.back()->send(kGet));
    ASSERT_TRUE(streams.back()->readResponse(true));
  }
  Status result = server.server().shutdown(Context::withTimeout(5s));
  EXPECT_TRUE(result) << result.error().message();
  for (auto& stream : streams) EXPECT_EQ(stream->readUntilClose(), "0\r\n\r\n");
}

TEST(Shutdown, BeforeServeMakesServeReturnAtOnce) {
  Server server(handlerOf(answerOk), testOptions());
  EXPECT_TRUE(server.shutdown(Context::withTimeout(1s)));
  auto listener = vesnaro::testing::listenLoopback();
  EXPECT_EQ(server.serve(net::Listener(std::move(listener.fd), listener.address)).message(),
            "http: Server closed");
}

// ---- immediate close

TEST(Close, CutsBusyConnectionsWithoutHooks) {
  Gate gate;
  TestServer server(gate.handler());
  std::atomic<bool> hookRan{false};
  server.server().registerOnShutdown([&] { hookRan = true; });
  LoopbackClient busy(server.port());
  ASSERT_TRUE(busy.send(kGet));
  ASSERT_TRUE(gate.entered.waitFor(5s));
  LoopbackClient idle(server.port());
  ASSERT_TRUE(idle.isOpen());
  EXPECT_TRUE(server.server().close());
  EXPECT_TRUE(busy.waitForClose(5s));
  EXPECT_TRUE(idle.waitForClose(5s));
  EXPECT_EQ(server.served().message(), "http: Server closed");
  EXPECT_TRUE(gate.sawCancel.load());
  EXPECT_FALSE(hookRan.load());
}

// ---- accept failures

TEST(AcceptFailure, LastingFailureEndsServeWithIt) {
  // Bound but never listening: accept(2) can only fail, and always with the same error.
  UniqueFd fd = vesnaro::testing::openStreamSocket(true);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::vector<std::string> lines;
  ServerOptions options = testOptions();
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  Server server(handlerOf(answerOk), options);
  Error served = server.serve(net::Listener(std::move(fd), "127.0.0.1:9"));
  EXPECT_EQ(served.message(), "accept tcp 127.0.0.1:9: invalid argument");
  EXPECT_TRUE(lines.empty());
}

// Runs in a child process of its own (death-test style): it lowers the descriptor limit so
// accept(2) fails with EMFILE, until the log callback frees descriptors again.
[[noreturn]] void acceptRetryScenario(std::chrono::milliseconds retryMax, int failuresEach) {
  auto listener = vesnaro::testing::listenLoopback();
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<int> fillers;
  auto freeFillers = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
  };
  ServerOptions options = testOptions();
  options.threads = 1;
  options.acceptRetryMax = retryMax;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    if (static_cast<int>(lines.size()) % failuresEach == 0) freeFillers();
  };
  Server server(handlerOf(answerOk), options);
  std::thread serving(
      [&] { (void)server.serve(net::Listener(std::move(listener.fd), listener.address)); });
  auto exhaustDescriptors = [&] {
    std::lock_guard lock(mutex);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  };
  std::string failures;
  // Clients stay open: a closing one would free the server's descriptor for the next accept.
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  {
    // serve() opens its event loops' descriptors as it starts; taken after the exhaustion below,
    // one of them was the client's. An answered request shows the start is over.
    auto& first = clients.emplace_back(std::make_unique<LoopbackClient>(listener.port));
    auto answered = first->send(kGet) ? first->readResponse(false, 10s) : std::nullopt;
    if (!answered || answered->body != "ok") failures += "no response before the rounds\n";
  }
  for (int round = 0; round < 2; ++round) {
    // The client's socket takes the one descriptor left, so the server has none to accept with.
    exhaustDescriptors();
    {
      std::lock_guard lock(mutex);
      ::close(fillers.back());
      fillers.pop_back();
    }
    auto& client = clients.emplace_back(std::make_unique<LoopbackClient>(listener.port));
    if (!client->send(kGet)) failures += "send failed\n";
    auto response = client->readResponse(false, 10s);
    if (!response || response->body != "ok") failures += "no response\n";
  }
  (void)server.close();
  serving.join();
  std::string expected;
  std::vector<std::string> delays = retryMax >= 1s
                                        ? std::vector<std::string>{"5ms", "10ms", "20ms"}
                                        : std::vector<std::string>{"5ms", "10ms", "10ms"};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& delay : delays) {
      expected += "http: Accept error: accept tcp " + listener.address +
                  ": too many open files; retrying in " + delay + "\n";
    }
  }
  std::string got;
  for (const std::string& line : lines) got += line + "\n";
  if (got != expected) failures += "log was:\n" + got + "expected:\n" + expected;
  std::fputs(failures.c_str(), stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

// The sanitizer runtimes open descriptors of their own while checking, which these scenarios
// leave none of.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() GTEST_SKIP() << "sanitizer runtime needs descriptors"
#else
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() (void)0
#endif

TEST(AcceptFailureDeathTest, TemporaryFailureIsLoggedAndRetriedWithDoublingPauses) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(acceptRetryScenario(1s, 3), ::testing::ExitedWithCode(0), "^$");
}

TEST(AcceptFailureDeathTest, PauseStopsDoublingAtTheMaximum) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(acceptRetryScenario(10ms, 3), ::testing::ExitedWithCode(0), "^$");
}

// The default log goes to standard error; the scenario reads it back through a pipe, so it
// ends on the first line, and passes that line on for the death test to match.
[[noreturn]] void defaultLogScenario() {
  auto listener = vesnaro::testing::listenLoopback();
  ServerOptions options = testOptions();
  options.threads = 1;
  Server server(handlerOf(answerOk), options);
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) std::_Exit(2);
  int realStderr = ::dup(STDERR_FILENO);
  ::dup2(pipeEnds[1], STDERR_FILENO);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  int last = -1;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) last = fd;
  ::close(last);
  LoopbackClient client(listener.port);
  std::thread serving(
      [&] { (void)server.serve(net::Listener(std::move(listener.fd), listener.address)); });
  std::string line;
  char ch = 0;
  while (::read(pipeEnds[0], &ch, 1) == 1) {
    line += ch;
    if (ch == '\n') break;
  }
  (void)server.close();
  serving.join();
  (void)!::write(realStderr, line.data(), line.size());
  std::_Exit(0);
}

TEST(AcceptFailureDeathTest, DefaultLogLineCarriesLocalDateAndTime) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(defaultLogScenario(), ::testing::ExitedWithCode(0),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Accept error: accept "
              "tcp 127\\.0\\.0\\.1:[0-9]+: too many open files; retrying in 5ms\n");
}

}  // namespace
}  // namespace vesnaro::http::testing
