// Which event loop serves which connection: few loops while the load is light, more once one
// is saturated, and a connection that moves between loops keeps its requests and its order.
#include <gtest/gtest.h>

#include <chrono>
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

// Records the threads its requests ran on and answers with the request's own target, after
// keeping the thread busy for `work`.
class ThreadRecorder {
 public:
  explicit ThreadRecorder(std::chrono::microseconds work) : work_(work) {}

  HandlerPtr handler() {
    return handlerOf([this](ResponseWriter& writer, Request& request) -> Task<void> {
      const auto until = std::chrono::steady_clock::now() + work_;
      while (std::chrono::steady_clock::now() < until) {
      }
      {
        std::lock_guard lock(mutex_);
        threads_.insert(std::this_thread::get_id());
      }
      (void)co_await writer.write(request.target);
    });
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  const std::chrono::microseconds work_;
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

ServerOptions loops(unsigned count) {
  ServerOptions options = testOptions();
  options.threads = count;
  return options;
}

// Connects every client before any request, so all start on the first loop whatever the load
// does later.
std::vector<std::unique_ptr<LoopbackClient>> connectAll(std::uint16_t port, int clients) {
  std::vector<std::unique_ptr<LoopbackClient>> all;
  for (int c = 0; c < clients; ++c) all.push_back(std::make_unique<LoopbackClient>(port));
  std::this_thread::sleep_for(50ms);
  return all;
}

// Each client sends `requests` on its connection, one after another; returns how many came
// back whole, in order and on that same connection.
std::size_t runClients(std::uint16_t port, int clients, int requests,
                       std::chrono::milliseconds pause) {
  std::vector<std::unique_ptr<LoopbackClient>> connected = connectAll(port, clients);
  std::mutex mutex;
  std::size_t answered = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      LoopbackClient& client = *connected[c];
      std::size_t mine = 0;
      for (int r = 0; r < requests; ++r) {
        const std::string target = "/c" + std::to_string(c) + "/r" + std::to_string(r);
        if (!client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) break;
        std::optional<WireResponse> response = client.readResponse();
        if (!response || response->status != 200 || response->body != target) break;
        ++mine;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      std::lock_guard lock(mutex);
      answered += mine;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return answered;
}

TEST(LoopPlacement, LightLoadIsServedByOneLoop) {
  ThreadRecorder recorder(0us);
  TestServer server(recorder.handler(), loops(4));
  // Far below what one loop can serve, even in a sanitizer build on a loaded machine.
  EXPECT_EQ(runClients(server.port(), 3, 5, 10ms), 15u);
  EXPECT_EQ(recorder.threads(), 1u);
}

TEST(LoopPlacement, SaturatedLoopHandsKeptAliveConnectionsOn) {
  // Every request keeps its loop's thread busy, so one loop alone is saturated at once.
  ThreadRecorder recorder(1ms);
  TestServer server(recorder.handler(), loops(2));
  EXPECT_EQ(runClients(server.port(), 8, 60, 0ms), 480u);
  EXPECT_EQ(recorder.threads(), 2u);
  // Connections that moved are still the server's to end.
  Status result = server.server().shutdown(Context::withTimeout(5s));
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(server.served().message(), "http: Server closed");
}

TEST(LoopPlacement, MovedConnectionKeepsBytesThatArriveDuringTheMove) {
  // Pipelined pairs: a second request can be on its way, or in the kernel's buffer, while its
  // connection changes loops; it must be answered once, after the first.
  ThreadRecorder recorder(1ms);
  TestServer server(recorder.handler(), loops(2));
  std::vector<std::unique_ptr<LoopbackClient>> connected = connectAll(server.port(), 8);
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::size_t answered = 0;
  for (int c = 0; c < 8; ++c) {
    threads.emplace_back([&, c] {
      LoopbackClient& client = *connected[c];
      std::size_t mine = 0;
      for (int r = 0; r < 30; r += 2) {
        const std::string a = "/c" + std::to_string(c) + "/r" + std::to_string(r);
        const std::string b = "/c" + std::to_string(c) + "/r" + std::to_string(r + 1);
        if (!client.send("GET " + a + " HTTP/1.1\r\nHost: h\r\n\r\n")) break;
        std::this_thread::sleep_for(100us);
        if (!client.send("GET " + b + " HTTP/1.1\r\nHost: h\r\n\r\n")) break;
        std::optional<WireResponse> first = client.readResponse();
        std::optional<WireResponse> second = client.readResponse();
        if (!first || first->body != a || !second || second->body != b) break;
        mine += 2;
      }
      std::lock_guard lock(mutex);
      answered += mine;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, 8u * 30u);
  EXPECT_EQ(recorder.threads(), 2u);
}

}  // namespace
}  // namespace vesnaro::http::testing
