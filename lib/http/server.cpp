#include "server.hpp"

#include <fmt/format.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../routes.hpp"
#include "../write_all.hpp"
#include "accept_failure.hpp"
#include "connection.hpp"

namespace vesnaro::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A browser keeps a handful of connections open to one server; beyond a few loops more threads only
// add wake-ups, each a context switch that lengthens the answer it carries.
constexpr unsigned kMaxDefaultLoops = 3;
constexpr std::chrono::milliseconds kFirstPoll{1};
constexpr std::chrono::milliseconds kMaxPoll{500};

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  if (delay.count() > 1000) return fmt::format("{}s", static_cast<double>(delay.count()) / 1000);
  return fmt::format("{}ms", delay.count());
}

void writeLogLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, line);
  // One write per line, so lines from several threads never interleave; a log that cannot be
  // written is no reason to stop serving.
  (void)writeAll(STDERR_FILENO, text);
}

// The CPUs the process may run on: under a CPU set, those of the set.
unsigned usableCores() {
#if VESNARO_LINUX_ROUTES
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

std::chrono::milliseconds withJitter(std::chrono::milliseconds base) {
  thread_local std::minstd_rand random(std::random_device{}());
  auto spread = std::max<std::int64_t>(base.count() / 10, 0);
  std::uniform_int_distribution<std::int64_t> pick(0, spread);
  return base + std::chrono::milliseconds(pick(random));
}

// The event-loop threads block SIGPIPE for Linux's sendfile(2), which has no flag to suppress
// it; the caller's mask comes back when serving ends. XNU raises SIGPIPE for the process, not
// the thread, so on macOS this protects nothing: sockets are safe there through SO_NOSIGPIPE.
#ifdef _WIN32
struct SigpipeBlock {  // Windows has no SIGPIPE
  SigpipeBlock() {}
};
#else
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t previous_;
};
#endif

}  // namespace

const Error& serverClosed() {
  static const Error error = Error::make("http: Server closed");
  return error;
}

// The client that loads the work runs on the same machine, and a load that keeps the loops busy
// keeps it as busy: with a loop for every CPU, loops and client take turns on them, which the
// slowest answers show.
unsigned defaultLoopCount() { return std::clamp((usableCores() + 1) / 2, 1u, kMaxDefaultLoops); }

struct Server::Impl final : ConnectionHost {
  Impl(HandlerPtr handlerIn, ServerOptions optionsIn)
      : handler_(std::move(handlerIn)), options_(std::move(optionsIn)) {
    const unsigned count =
        std::max(options_.threads != 0 ? options_.threads : defaultLoopCount(), 1u);
    try {
      for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        // Made now, the loop's reactor cannot fail later for want of descriptors.
        asio::ip::tcp::socket warmUp(*loops_.back());
      }
      backoff_.emplace(*loops_[0]);
    } catch (const boost::system::system_error& e) {
      startError_ = Error::wrap("http: event loop", Error::fromErrno(e.code().value()));
      loops_.clear();
    }
  }

  ~Impl() override {
    // Work guards and I/O objects must go before the loops they belong to.
    guards_.clear();
    backoff_.reset();
    acceptor_.reset();
  }

  const ServerOptions& options() const override { return options_; }
  Handler& handler() override { return *handler_; }
  bool isClosing() const override { return closing_.load(); }
  void forget(Connection& connection) override {
    std::lock_guard lock(mutex_);
    connections_.erase(&connection);
  }
  void log(std::string_view line) override {
    if (options_.log) {
      options_.log(line);
    } else {
      writeLogLine(line);
    }
  }

  Error serve(net::Listener listener);
  Status shutdown(const Context& deadline);
  Status close();
  void registerOnShutdown(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
  }

 private:
  std::optional<Error> startServing(net::Listener& listener);
  Task<void> acceptLoop();
  void startConnection(Connection::Socket socket, unsigned loop);
  // Closes the acceptor on its own loop and waits until that is done.
  void stopAccepting();
  void closeAcceptor();
  bool closeIdleConnections();
  void runLoop(asio::io_context& loop);

  HandlerPtr handler_;
  ServerOptions options_;  // fixed once made
  std::mutex mutex_;       // guards the fields below it, up to the loops
  bool running_ = false;
  bool acceptorClosed_ = false;
  std::condition_variable acceptorClosedChanged_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::unordered_set<Connection*> connections_;  // each alive while listed
  std::vector<std::function<void()>> hooks_;
  std::optional<Error> acceptError_;  // the lasting failure that ended serving
  std::optional<Error> startError_;   // the loops could not be made; serve() reports it
  std::atomic<bool> closing_{false};
  std::string address_;                                   // fixed before the accept loop starts
  std::vector<std::unique_ptr<asio::io_context>> loops_;  // [0] also runs the acceptor
  std::optional<asio::ip::tcp::acceptor> acceptor_;       // used on loops_[0] only
  std::optional<asio::steady_timer> backoff_;             // accept retry pause, loops_[0]
  unsigned nextLoop_ = 0;                                 // for the next accepted connection
};

std::optional<Error> Server::Impl::startServing(net::Listener& listener) {
  std::lock_guard lock(mutex_);
  if (startError_) return startError_;
  if (closing_ || running_) return serverClosed();
  address_ = listener.localAddress();
  UniqueSocket fd = listener.release();
  acceptor_.emplace(*loops_[0]);
  error_code ec;
  acceptor_->assign(asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) return Error::wrap(fmt::format("listen tcp {}", address_), Error::fromErrno(ec.value()));
  fd.release();
  running_ = true;
  for (auto& loop : loops_) guards_.emplace_back(loop->get_executor());
  asio::co_spawn(*loops_[0], acceptLoop(), asio::detached);
  return std::nullopt;
}

Error Server::Impl::serve(net::Listener listener) {
  SigpipeBlock block;
  if (auto refused = startServing(listener)) return *refused;
  std::vector<std::thread> threads;
  std::size_t started = 1;
  try {
    for (; started < loops_.size(); ++started) {
      threads.emplace_back([this, i = started] { runLoop(*loops_[i]); });
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mutex_);
      acceptError_ = Error::wrap("http: event loop thread", Error::fromErrno(e.code().value()));
    }
    asio::post(*loops_[0], [this] { (void)close(); });  // on the acceptor's loop, not waiting
  }
  runLoop(*loops_[0]);
  // Loops left without a thread of their own still owe their connections an end.
  for (std::size_t i = started; i < loops_.size(); ++i) runLoop(*loops_[i]);
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  acceptorClosedChanged_.notify_all();
  acceptor_.reset();
  return acceptError_ ? *acceptError_ : serverClosed();
}

void Server::Impl::runLoop(asio::io_context& loop) {
  while (true) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      log(fmt::format("http: event loop: {}", e.what()));
    } catch (...) {
      log("http: event loop: unknown exception");
    }
  }
}

Task<void> Server::Impl::acceptLoop() {
  std::chrono::milliseconds delay{0};
  while (true) {
    std::string failure;  // a temporary failure's description
    try {
      const unsigned loop = nextLoop_;
      auto [ec, socket] =
          co_await acceptor_->async_accept(*loops_[loop], asio::as_tuple(asio::use_awaitable));
      if (closing_) co_return;
      if (!ec) {
        delay = std::chrono::milliseconds(0);
        nextLoop_ = (loop + 1) % static_cast<unsigned>(loops_.size());
        startConnection(std::move(socket), loop);
        continue;
      }
      AcceptFailure kind = classifyAcceptFailure(ec.value(), acceptor_->native_handle());
      if (kind == AcceptFailure::kConnectionGone) continue;
      if (kind == AcceptFailure::kLasting) {
        {
          std::lock_guard lock(mutex_);
          acceptError_ =
              Error::wrap(fmt::format("accept tcp {}", address_), Error::fromErrno(ec.value()));
        }
        (void)close();
        co_return;
      }
      failure = describeErrno(ec.value());
    } catch (const std::exception& e) {
      failure = e.what();  // a resource the new connection needed was not to be had
    }
    if (closing_) co_return;
    delay = delay.count() == 0 ? options_.acceptRetryFirst : delay * 2;
    delay = std::min(delay, options_.acceptRetryMax);
    log(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}", address_, failure,
                    formatDelay(delay)));
    backoff_->expires_after(delay);
    (void)co_await backoff_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (closing_) co_return;
  }
}

void Server::Impl::startConnection(Connection::Socket socket, unsigned loop) {
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard lock(mutex_);
    connections_.insert(connection.get());
  }
  asio::post(*loops_[loop], [connection = std::move(connection)] { connection->start(); });
}

void Server::Impl::stopAccepting() {
  std::unique_lock lock(mutex_);
  if (!running_ || acceptorClosed_) return;
  if (loops_[0]->get_executor().running_in_this_thread()) {
    lock.unlock();
    closeAcceptor();
    return;
  }
  asio::post(*loops_[0], [this] { closeAcceptor(); });
  acceptorClosedChanged_.wait(lock, [this] { return acceptorClosed_ || !running_; });
}

// The acceptor belongs to loops_[0]; once it is closed the loops may end with their work.
void Server::Impl::closeAcceptor() {
  {
    std::lock_guard lock(mutex_);
    if (acceptorClosed_) return;
  }
  error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  backoff_->cancel();
  std::lock_guard lock(mutex_);
  acceptorClosed_ = true;
  guards_.clear();
  acceptorClosedChanged_.notify_all();
}

bool Server::Impl::closeIdleConnections() {
  std::lock_guard lock(mutex_);
  if (connections_.empty()) return true;
  for (Connection* connection : connections_) {
    if (connection->phase() == Connection::Phase::kActive) continue;
    asio::post(connection->executor(),
               [held = connection->shared_from_this()] { held->closeIfIdle(); });
  }
  return false;
}

Status Server::Impl::shutdown(const Context& deadline) {
  closing_ = true;
  stopAccepting();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = hooks_;
  }
  for (auto& hook : hooks) {
    try {
      std::thread(hook).detach();
    } catch (const std::system_error&) {
      hook();  // no thread to be had: run it here rather than not at all
    }
  }
  std::chrono::milliseconds interval = kFirstPoll;
  while (!closeIdleConnections()) {
    if (deadline.waitFor(withJitter(interval))) return *deadline.err();
    interval = std::min(interval * 2, kMaxPoll);
  }
  return Status{};
}

Status Server::Impl::close() {
  closing_ = true;
  stopAccepting();
  std::lock_guard lock(mutex_);
  for (Connection* connection : connections_) {
    asio::post(connection->executor(),
               [held = connection->shared_from_this()] { held->closeNow(); });
  }
  return Status{};
}

Server::Server(HandlerPtr handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() { (void)impl_->close(); }

void Server::registerOnShutdown(std::function<void()> hook) {
  impl_->registerOnShutdown(std::move(hook));
}

Error Server::serve(net::Listener listener) {
  std::shared_ptr<Impl> keep = impl_;  // outlives the Server if it is destroyed meanwhile
  return keep->serve(std::move(listener));
}

Status Server::shutdown(const Context& deadline) { return impl_->shutdown(deadline); }

Status Server::close() { return impl_->close(); }

}  // namespace vesnaro::http
