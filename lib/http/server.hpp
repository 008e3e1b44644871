// Server: HTTP/1.1 over a listener on a fixed pool of event-loop threads, each connection a
// coroutine on one of them while it is busy or waits awake between requests, with graceful
// shutdown under a deadline and immediate close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "../context.hpp"
#include "../error.hpp"
#include "../net/listener.hpp"
#include "handler.hpp"

namespace vesnaro::http {

// Returned by serve() once shutdown() or close() has begun: "http: Server closed".
const Error& serverClosed();

// The event loops a server makes unless told: one for every two CPUs the process may use (one for
// a single CPU), at most three.
unsigned defaultLoopCount();

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};  // from first byte wait to full head
  std::chrono::milliseconds idleTimeout{60'000};        // between keep-alive requests
  // At shutdown a new connection that has sent bytes not yet read counts busy this long; one
  // that has sent nothing closes at once.
  std::chrono::milliseconds newConnectionBusyFor{5'000};
  // Per event loop, idle keep-alive connections past this many park, the least recently busy
  // first: they give back their buffers, keep only their socket and a pending wait, and make
  // their coroutine again when bytes come; 0 parks every one.
  std::size_t idleAwakeLimit = 64;
  std::size_t maxHeaderBytes = 1 << 20;
  // Event-loop threads, each connection served on one for its whole life; 0 means
  // defaultLoopCount().
  unsigned threads = 0;
  // Pause after a temporary accept failure, doubled for each further one in a row.
  std::chrono::milliseconds acceptRetryFirst{5};
  std::chrono::milliseconds acceptRetryMax{1'000};
  // Receives each diagnostic line without its date prefix; default writes
  // "YYYY/MM/DD HH:MM:SS line\n" to standard error.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  explicit Server(HandlerPtr handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Each hook runs on a thread of its own when shutdown() begins.
  void registerOnShutdown(std::function<void()> hook);

  // Blocks the calling thread serving the listener until shutdown() or close() has begun and
  // every connection has ended, or until a lasting accept failure, which closes every
  // connection. Returns serverClosed() after shutdown()/close(), else the accept error.
  Error serve(net::Listener listener);

  // Stops accepting, runs the hooks, closes idle connections until none are left, or returns
  // deadlineExceeded() once deadline is done. Busy connections are left to close().
  Status shutdown(const Context& deadline);
  // Closes the listener and every connection at once; hooks do not run.
  Status close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesnaro::http
