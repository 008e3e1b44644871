// Connection: one accepted socket served on a single-threaded event loop by a coroutine while it
// has requests, with the server's own ResponseWriter. Internal to the server.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "handler.hpp"
#include "request_parser.hpp"
#include "server.hpp"

namespace vesnaro::http {

class Connection;
class IdleRoster;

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

// The server's writer: buffers small bodies so they go out with the head and a
// Content-Length, and otherwise frames the body by the request's version.
class ConnectionWriter final : public ResponseWriter, public Flusher {
 public:
  // Writes to connection from now on.
  void attach(Connection& connection) { connection_ = &connection; }
  // Resets for the next response; mustClose ends the connection after it.
  void begin(const Request& request, bool mustClose);

  Headers& header() override { return header_; }
  void writeStatus(int code) override;
  Task<Status> write(std::string_view bytes) override;
  Task<Status> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  Flusher* flusher() override { return this; }
  Task<void> flush() override;

  // Completes the response once the handler has returned.
  Task<void> finish();
  // Whether the connection must end after this response.
  bool closesConnection() const { return closeAfter_ || failed_.has_value(); }
  // Gives back the head and body buffers while nothing waits in them, and the fields once the
  // head is decided, for a handler that waits.
  void releaseIdleBuffers();

 private:
  enum class Framing { none, length, chunked, untilClose };

  std::optional<Error> refuseBody(std::uint64_t size);
  void decideFraming(bool handlerDone);
  void appendHead();
  void appendChunkHeader(std::uint64_t size);
  // Sends the staged bytes (head, framing), then data and more, then the chunk's CRLF when
  // chunkEnds, in one gather write; moreFollows tells the kernel more comes at once.
  Task<Status> emit(std::string_view data, std::string_view more = {}, bool chunkEnds = false,
                    bool moreFollows = false);
  std::uint64_t sendWithSmallFile(int fd, std::uint64_t offset, std::uint64_t length);

  Connection* connection_ = nullptr;  // attached before every request
  Headers header_;
  std::string staged_;  // head and framing bytes not yet sent
  std::string body_;    // buffered body, at most kBufferSize unless sent
  std::optional<Error> failed_;
  std::optional<std::uint64_t> declared_;  // Content-Length chosen by the handler
  std::uint64_t written_ = 0;              // body bytes accepted from the handler
  int status_ = 0;                         // 0 until set or implied
  int minorVersion_ = 1;
  Framing framing_ = Framing::none;
  bool isHead_ = false;
  bool wantsKeepAlive10_ = false;  // HTTP/1.0 request asking to keep the connection
  bool headDecided_ = false;
  bool closeAfter_ = false;
};

// What a request needs while it is read and answered. A connection holds one only then: one that
// waits for its next request gives it back, for the next connection that wakes on the same thread.
struct Exchange {
  explicit Exchange(std::size_t maxHeaderBytesIn);

  const std::size_t maxHeaderBytes;
  boost::beast::flat_buffer in;  // received, not yet parsed
  RequestParser parser;
  Request request;
  ConnectionWriter writer;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { fresh, active, idle, closing };
  using Clock = std::chrono::steady_clock;
  // Bound to the loop's own executor type, which is a pointer where a polymorphic one is six: each
  // pending operation of every connection keeps a copy.
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;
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
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  friend class ConnectionWriter;
  friend class IdleRoster;
  enum class Intake { bytes, none, ended };

  void spawn(bool readable);
  Task<void> serve(std::shared_ptr<Connection> self, bool readable);
  void park();
  void end();
  void acquireExchange();
  void releaseExchange();
  Intake receiveNow();
  boost::asio::mutable_buffer readRoom();

  bool enterIdle();
  Refusal startRequest();
  void startHandler();
  Refusal parseBufferedHead();
  Task<bool> readHead(bool first, Refusal refusal);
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

  // One sendmsg(2), retried on EINTR: the bytes sent, or minus the error number.
  ssize_t sendOnce(iovec* iov, int count, int flags);
  Task<Status> sendAll(iovec* iov, int count, bool moreFollows);
  Task<Status> sendFile(int fd, std::uint64_t offset, std::uint64_t length);
  Task<Status> copyFile(int fd, std::uint64_t offset, std::uint64_t length);
  Task<bool> waitWritable();
  Error writeFailed(int code);

  ConnectionHost& host_;
  Socket socket_;
  Timer watchdog_;
  IdleRoster* roster_;                      // the loop's idle connections, this one among them
  std::unique_ptr<Exchange> exchange_;      // held from a wake-up until the connection waits again
  std::atomic<Phase> phase_{Phase::fresh};  // written on the executor, read by shutdown()
  const Clock::time_point accepted_;
  bool first_ = true;  // no request head read yet

  // Read deadline: checked lazily when the watchdog fires, so moving it later costs nothing.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();
  std::uint64_t watchdogGeneration_ = 0;
  bool reading_ = false;  // a wait for request bytes is pending, so a deadline may cancel it
  bool timedOut_ = false;
  // Between requests serve() waits in its frame, listed in the loop's roster, until the roster
  // has too many and tells it to park: it ends, and a plain callback waits in its place.
  Connection* idlePrev_ = nullptr;
  Connection* idleNext_ = nullptr;
  bool inRoster_ = false;
  bool parking_ = false;

  // A read kept pending while the handler runs, to see the client leave.
  bool handlerRunning_ = false;
  bool watching_ = false;
  bool watchStopping_ = false;
  boost::asio::cancellation_signal watchCancel_;
  std::optional<boost::asio::any_completion_handler<void()>> watchWaiter_;

  bool peerEof_ = false;  // the client sent FIN or the socket failed
  bool closed_ = false;
};

}  // namespace vesnaro::http
