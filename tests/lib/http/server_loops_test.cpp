// Connections moved between event loops at request boundaries, as the measured load asks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_server.hpp"

namespace vesnaro::http::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time that runs at a set number of cores, so a test decides what each window measures.
class FakeCpu {
 public:
  void setCores(int cores) {
    std::lock_guard lock(mutex_);
    advance();
    cores_ = cores;
  }
  std::chrono::nanoseconds now() {
    std::lock_guard lock(mutex_);
    advance();
    return spent_;
  }
  std::function<std::chrono::nanoseconds()> clock() {
    return [this] { return now(); };
  }

 private:
  void advance() {
    Clock::time_point at = Clock::now();
    spent_ += (at - last_) * cores_;
    last_ = at;
  }

  std::mutex mutex_;
  Clock::time_point last_ = Clock::now();
  std::chrono::nanoseconds spent_{0};
  int cores_ = 0;
};

std::string threadName() {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Answers with the name of the thread that served the request; /look looks at its context
// first, which starts a watch on the connection's loop from the handler's side.
HandlerPtr threadReporter() {
  return handlerOf([](ResponseWriter& writer, Request& request) -> Task<void> {
    if (request.target == "/look") (void)request.context.isDone();
    (void)co_await writer.write(threadName());
  });
}

ServerOptions balancing(FakeCpu& cpu, unsigned quietWindows) {
  ServerOptions options = testOptions();
  options.threads = 4;
  options.loopBalanceWindow = 10ms;
  options.loopBalance.quietWindows = quietWindows;
  options.cpuTime = cpu.clock();
  return options;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// One request; the thread that answered it, empty if the answer was wrong.
std::string ask(LoopbackClient& client) {
  if (!client.send(get("/"))) return "";
  auto response = client.readResponse();
  return response && response->status == 200 ? response->body : "";
}

// One request on every client; the threads that answered, empty if any answer was wrong.
std::set<std::string> round(std::vector<std::unique_ptr<LoopbackClient>>& clients) {
  std::set<std::string> threads;
  for (auto& client : clients) {
    std::string thread = ask(*client);
    if (thread.empty()) return {};
    threads.insert(thread);
  }
  return threads;
}

// Rounds until the clients are answered by `want` threads, or a few seconds have passed. The
// rounds follow each other closely: only a connection that asks steadily is moved.
std::size_t roundsUntil(std::vector<std::unique_ptr<LoopbackClient>>& clients, std::size_t want) {
  std::size_t seen = 0;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    seen = round(clients).size();
    if (seen == want || seen == 0) return seen;
  }
  return seen;
}

// The same sockets all along: each move keeps the connection, and what the client sees.
TEST(LoopBalance, IdleLoopsAreGatheredAndSpreadAgainWhenSaturated) {
  FakeCpu cpu;
  TestServer server(threadReporter(), balancing(cpu, 1));
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<LoopbackClient>(server.port()));
  EXPECT_GT(round(clients).size(), 1u);
  EXPECT_EQ(roundsUntil(clients, 1), 1u);
  cpu.setCores(64);
  EXPECT_EQ(roundsUntil(clients, 4), 4u);
  cpu.setCores(0);
  EXPECT_EQ(roundsUntil(clients, 1), 1u);
}

// A connection that asks now and then stays on its loop when the others gather: its move would
// cost its next request the wake-up of the loop it went to, and save nothing.
TEST(LoopBalance, OnlyConnectionsThatAskSteadilyMove) {
  FakeCpu cpu;
  // A window long enough that a slow machine's rounds still count as steady.
  ServerOptions options = balancing(cpu, 1);
  options.loopBalanceWindow = 20ms;
  TestServer server(threadReporter(), options);
  std::vector<std::unique_ptr<LoopbackClient>> steady;
  steady.push_back(std::make_unique<LoopbackClient>(server.port()));
  LoopbackClient sparse(server.port());  // the second accepted, on the second loop
  for (int i = 0; i < 2; ++i) steady.push_back(std::make_unique<LoopbackClient>(server.port()));
  const std::string sparseThread = ask(sparse);
  ASSERT_FALSE(sparseThread.empty());
  for (int i = 0; i < 10; ++i) {
    std::set<std::string> threads;
    for (auto deadline = Clock::now() + 60ms; Clock::now() < deadline;) threads = round(steady);
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(ask(sparse), sparseThread) << "pause " << i;
    if (i == 9) {
      EXPECT_EQ(threads.size(), 1u);
    }
  }
}

class MovesWhileWaiting : public ::testing::TestWithParam<Waiting> {};

// Loops given up and taken back every few milliseconds while clients send heads split across
// writes, pipelined pairs and requests that look at their context, then a graceful shutdown:
// every answer arrives whole, and serving ends with no connection lost on its way.
TEST_P(MovesWhileWaiting, ConstantMovesLoseNoRequestAndShutdownStillEnds) {
  constexpr unsigned kRequests = 1500;
  FakeCpu cpu;
  TestServer server(threadReporter(), waitingOptions(balancing(cpu, 1), GetParam()));
  std::atomic<bool> done{false};
  std::thread flapper([&] {
    // Quiet long enough for a loop or two to go, then saturated: every loop back.
    while (!done) {
      cpu.setCores(0);
      std::this_thread::sleep_for(35ms);
      cpu.setCores(64);
      std::this_thread::sleep_for(15ms);
    }
  });
  std::atomic<int> failures{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<int> moved{0};  // clients answered by more than one thread
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      LoopbackClient client(server.port());
      // The halves of a split head go out at once, not held for an acknowledgement.
      int on = 1;
      ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::set<std::string> threads;
      for (unsigned i = 0; i < kRequests; ++i) {
        const std::string request = get(i % 3 == 0 ? "/look" : "/");
        bool sent = true;
        int expected = 1;
        if ((i + c) % 4 == 0) {
          sent = client.send(request.substr(0, 9));
          std::this_thread::sleep_for(1ms);
          sent = sent && client.send(request.substr(9));
        } else if ((i + c) % 4 == 1) {
          sent = client.send(request + request);
          expected = 2;
        } else {
          sent = client.send(request);
        }
        for (int k = 0; sent && k < expected; ++k) {
          auto response = client.readResponse();
          if (!response || response->status != 200 || response->body.empty()) {
            sent = false;
            break;
          }
          ++answered;
          threads.insert(response->body);
        }
        if (!sent) {
          ++failures;
          return;
        }
      }
      if (threads.size() > 1) ++moved;
    });
  }
  for (auto& client : clients) client.join();
  done = true;
  flapper.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(answered.load(), 8u * kRequests);
  EXPECT_GT(moved.load(), 0);
  Context deadline = Context::withTimeout(5s);
  EXPECT_TRUE(server.server().shutdown(deadline).ok());
  deadline.cancel();  // its watcher ends now, not after the test
  EXPECT_EQ(server.served().message(), "http: Server closed");
}

INSTANTIATE_TEST_SUITE_P(LoopBalance, MovesWhileWaiting, ::testing::ValuesIn(kWaitings),
                         [](const auto& info) { return std::string(info.param.name); });

// A close() while connections are on their way between loops still ends every one of them.
TEST(LoopBalance, CloseAmidMovesEndsServing) {
  FakeCpu cpu;
  TestServer server(threadReporter(), balancing(cpu, 1));
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      LoopbackClient client(server.port());
      while (!done && client.send(get("/")) && client.readResponse(false, 2s)) {
      }
    });
  }
  for (int i = 0; i < 6; ++i) {
    cpu.setCores(0);
    std::this_thread::sleep_for(35ms);
    cpu.setCores(64);
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_TRUE(server.server().close().ok());
  EXPECT_EQ(server.served().message(), "http: Server closed");
  done = true;
  for (auto& client : clients) client.join();
}

}  // namespace
}  // namespace vesnaro::http::testing
