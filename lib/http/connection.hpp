// Connection: one accepted socket served on one single-threaded event loop for its whole life, by
// a coroutine while it has requests or waits awake between them, with the server's own
// ResponseWriter. Internal to the server.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "handler.hpp"
#include "request_parser.hpp"
#include "response_writer.hpp"
#include "server.hpp"
#include "socket_output.hpp"

namespace vesnaro::http {

class Connection;

// What a connection needs of its server.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServerOptions& options() const = 0;
  virtual Handler& handler() = 0;
  // True once shutdown() or close() has begun.
  virtual bool isClosing() const = 0;
  virtual void forget(Connection& connection) = 0;
  virtual void log(std::string_view line) = 0;
};

// What a request needs while it is read and answered. A connection that waits awake for its next
// request keeps it to read into; one that parks gives it back, for the next connection that wakes
// on the same thread.
struct Exchange {
  explicit Exchange(std::size_t maxHeaderBytesIn);

  const std::size_t maxHeaderBytes;
  boost::beast::flat_buffer in;  // received, not yet parsed
  RequestParser parser;
  Request request;
  ServerWriter writer;
  // request.context was made by the connection holding the exchange, for its next request too
  // while nothing sees it; another connection's would start the wrong watch.
  bool contextIsOwn = false;
};

class Connection final : public std::enable_shared_from_this<Connection>, private WriterHost {
 public:
  enum class Phase { kFresh, kActive, kIdle, kClosing };
  using Clock = std::chrono::steady_clock;
  using Socket = http::Socket;
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                  boost::asio::io_context::executor_type>;

  Connection(ConnectionHost& host, Socket socket);
  ~Connection();

  // Serves requests until the connection ends; call on the connection's own executor. The
  // connection keeps itself alive meanwhile.
  void start();

  // Called on the connection's own executor.
  void closeIfIdle();
  void closeNow();

  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  // The connection's own executor, fixed for its life: callable from any thread.
  Socket::executor_type executor() { return socket_.get_executor(); }

 private:
  // The connections of one loop that wait idle in their frames (connection.cpp).
  class IdleRoster;
  enum class Intake { kBytes, kNone, kEnded };
  // What comes of the wait between two requests.
  enum class Next { kRequest, kWait, kPark, kEnd };
  // Where a request stands once its first bytes are read.
  enum class Step { kRead, kHandle, kFinish, kEnd };

  // Checked lazily when the watchdog fires, so moving it later costs nothing.
  struct ReadDeadline {
    Clock::time_point at = Clock::time_point::max();
    Clock::time_point armedAt = Clock::time_point::max();  // of the watchdog's pending wait
    std::uint64_t generation = 0;  // of that wait; an older one that fires does nothing
    bool reading = false;  // a wait for request bytes is pending, so the deadline may cancel it
    bool expired = false;  // the deadline cancelled that wait
  };

  // A wait for readiness kept pending while the handler runs, to see the client leave.
  struct EofWatch {
    boost::asio::cancellation_signal cancel;
    // stopEofWatch's, resumed once the wait has ended.
    std::optional<boost::asio::any_completion_handler<void()>> waiter;
    bool handlerRunning = false;
    bool watching = false;
    bool stopping = false;  // asked to stop: a wake-up with nothing to read ends it, not waits on
  };

  void spawn(bool readable);
  Task<void> serve(std::shared_ptr<Connection> self, bool readable);
  Next arrived(bool readable);
  Next awaitRequest();
  Task<std::tuple<boost::system::error_code, std::size_t>> readIdle();
  Next woke(std::tuple<boost::system::error_code, std::size_t> read);
  Step beginRequest();
  Task<Step> readRequest();
  Step beginAnswer();
  Task<void> handle();
  std::optional<bool> finishNow();
  Task<bool> finishRest();
  bool closesAfter() const;
  void logPanic(std::string_view what);
  void park();
  void end();
  void acquireExchange();
  void releaseExchange();
  Intake receiveNow();
  boost::asio::mutable_buffer readRoom();

  bool enterIdle();
  void startRequest();
  Refusal parseBufferedHead();
  Refusal headRefusal() const;
  Task<bool> readHead(bool first);
  Task<bool> readBody(bool optionsStar, bool& bodyUnread);
  Task<bool> readMore();
  Task<void> sendRefusal(Refusal refusal);
  Task<void> endGracefully(bool mayStillSend);
  bool hasUnreadInput();

  void setDeadline(Clock::time_point deadline);
  void armWatchdog(Clock::time_point at);
  Context requestContext();
  void startEofWatch();
  void armEofWatch();
  void endEofWatch(boost::system::error_code ec);
  Task<void> stopEofWatch();

  bool isClosing() const override { return host_.isClosing(); }
  void cancelRequest() override;

  ConnectionHost& host_;
  Socket socket_;
  Timer watchdog_;
  IdleRoster* const roster_;            // the loop's idle connections, this one among them
  std::unique_ptr<Exchange> exchange_;  // held from a wake-up until the connection parks
  const Clock::time_point accepted_;
  std::atomic<Phase> phase_{Phase::kFresh};  // written on the executor, read by shutdown()
  bool first_ = true;                        // no request head read yet
  bool peerEof_ = false;                     // the client sent FIN or the socket failed
  bool closed_ = false;
  // Of the request being answered: its body was left unread, so the connection ends after it.
  bool bodyUnread_ = false;
  bool answerSent_ = false;  // finishNow sent the whole answer; otherwise finishRest sends the rest
  ReadDeadline deadline_;
  // Between requests serve() waits in its frame, listed in the loop's roster, until the
  // roster has too many and tells it to park: serve() ends, and a plain callback waits in its
  // place.
  Connection* idlePrev_ = nullptr;
  Connection* idleNext_ = nullptr;
  bool inRoster_ = false;
  bool parking_ = false;
  EofWatch eofWatch_;
};

}  // namespace vesnaro::http
