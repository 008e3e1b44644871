// A Server on an ephemeral loopback port, served on a thread of its own, and handlers made
// from lambdas, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/http/server.hpp"
#include "tests/support/loopback.hpp"

namespace vesnaro::http::testing {

using vesnaro::testing::LoopbackClient;
using vesnaro::testing::WireResponse;

using ServeFn = std::function<Task<void>(ResponseWriter&, Request&)>;

// The function is kept in the handler, so a coroutine lambda's captures outlive its frames.
class FunctionHandler final : public Handler {
 public:
  explicit FunctionHandler(ServeFn fn) : fn_(std::move(fn)) {}
  Task<void> serve(ResponseWriter& writer, Request& request) override {
    co_await fn_(writer, request);
  }

 private:
  ServeFn fn_;
};

inline HandlerPtr handlerOf(ServeFn fn) { return std::make_shared<FunctionHandler>(std::move(fn)); }

inline ServerOptions testOptions() {
  ServerOptions options;
  options.threads = 2;
  return options;
}

// How a connection waits between requests: in its coroutine, or parked at once with nothing but
// its socket, each request then read into an exchange that another connection gave back.
struct Waiting {
  const char* name;
  std::size_t awakeLimit;
};
inline const Waiting kWaitings[] = {{"in_its_frame", 1000}, {"parked", 0}};

inline ServerOptions waitingOptions(ServerOptions options, const Waiting& waiting) {
  options.idleAwakeLimit = waiting.awakeLimit;
  return options;
}

class TestServer {
 public:
  explicit TestServer(HandlerPtr handler, ServerOptions options = testOptions())
      : listener_(vesnaro::testing::listenLoopback()),
        server_(std::make_unique<Server>(std::move(handler), std::move(options))) {
    net::Listener listener(std::move(listener_.fd), listener_.address);
    thread_ = std::thread([this, listener = std::move(listener)]() mutable {
      result_ = server_->serve(std::move(listener));
    });
  }
  ~TestServer() {
    (void)server_->close();
    if (thread_.joinable()) thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return listener_.port; }
  const std::string& address() const { return listener_.address; }
  Server& server() { return *server_; }
  // Waits for serve() to return and gives its result.
  const Error& served() {
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  vesnaro::testing::LoopbackListener listener_;
  std::unique_ptr<Server> server_;
  std::optional<Error> result_;
  std::thread thread_;
};

}  // namespace vesnaro::http::testing
