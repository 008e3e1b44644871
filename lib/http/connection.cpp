#include "connection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "../routes.hpp"
#if VESNARO_LINUX_ROUTES
#include <sys/sendfile.h>
#endif

#include "response_head.hpp"

namespace vesnaro::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kBufferSize = 4096;            // body bytes held back to frame small replies
constexpr std::size_t kReadSize = 4096;              // per read into the request buffer
constexpr std::size_t kShrinkAbove = 16 * 1024;      // buffer capacity kept between requests
constexpr std::uint64_t kMaxBodyDrain = 256 * 1024;  // beyond this the connection is not reused
constexpr std::uint64_t kMaxOptionsBody = 4096;
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
constexpr std::uint64_t kMaxSendfileChunk = std::uint64_t{1} << 30;
constexpr std::size_t kSmallFileMax = 16 * 1024;  // bodies copied into the head's own write
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// macOS's SDKs define MSG_NOSIGNAL too; its sockets also carry SO_NOSIGPIPE (start() below).
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif
#if defined(MSG_MORE) && VESNARO_LINUX_ROUTES
constexpr int kMoreFlag = MSG_MORE;
#else
constexpr int kMoreFlag = 0;
#endif

const Error& bodyNotAllowed() {
  static const Error error =
      Error::make("http: request method or response status code does not allow body");
  return error;
}

const Error& contentLengthExceeded() {
  static const Error error = Error::make("http: wrote more than the declared Content-Length");
  return error;
}

const Error& fileEndedEarly() {
  static const Error error = Error::make("http: file ended before the length to send");
  return error;
}

iovec toIovec(std::string_view bytes) {
  return iovec{const_cast<char*>(bytes.data()), bytes.size()};
}

// The event-loop thread's copy of a small file; valid only until the connection next waits.
char* smallFileBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kSmallFileMax);
  return buffer.get();
}

// All of length at offset, or false: a short or failed read is left to the sendfile path.
bool readWhole(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n = ::pread(fd, out + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// Linux's sendfile(2) raises SIGPIPE on a reset peer for the calling thread; the event-loop
// threads block it, so it waits here as a pending signal and is taken away before it can reach
// the process. XNU raises SIGPIPE for the process instead, so macOS relies on SO_NOSIGPIPE.
void discardPendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
#if VESNARO_LINUX_ROUTES
    timespec zero{0, 0};
    if (sigtimedwait(&pipe, nullptr, &zero) < 0) break;
#else
    int taken = 0;
    if (sigwait(&pipe, &taken) != 0) break;
#endif
  }
}

}  // namespace

// ---- ConnectionWriter

void ConnectionWriter::begin(const Request& request, bool mustClose) {
  header_.clear();
  staged_.clear();
  body_.clear();
  failed_.reset();
  declared_.reset();
  written_ = 0;
  status_ = 0;
  minorVersion_ = request.versionMinor;
  framing_ = Framing::none;
  isHead_ = request.method == "HEAD";
  wantsKeepAlive10_ = request.versionMinor == 0 && !mustClose;
  headDecided_ = false;
  closeAfter_ = mustClose;
}

void ConnectionWriter::writeStatus(int code) {
  if (headDecided_ || status_ != 0 || code < 100 || code > 999) return;
  status_ = code;
}

std::optional<Error> ConnectionWriter::refuseBody(std::uint64_t size) {
  if (failed_) return failed_;
  if (status_ == 0) status_ = 200;
  if (!bodyAllowedForStatus(status_)) return bodyNotAllowed();
  if (!headDecided_) {
    const std::string* length = header_.find("Content-Length");
    declared_ = length ? parseContentLength(*length) : std::nullopt;
  }
  if (declared_ && written_ + size > *declared_) return contentLengthExceeded();
  return std::nullopt;
}

Task<Status> ConnectionWriter::write(std::string_view bytes) {
  if (auto refused = refuseBody(bytes.size())) co_return *refused;
  written_ += bytes.size();
  if (isHead_) {
    if (headDecided_ || written_ <= kBufferSize) co_return Status{};
    decideFraming(false);
    co_return co_await emit({});
  }
  if (body_.size() + bytes.size() <= kBufferSize) {
    body_.append(bytes);
    co_return Status{};
  }
  if (!headDecided_) decideFraming(false);
  if (framing_ == Framing::chunked) appendChunkHeader(body_.size() + bytes.size());
  Status sent = co_await emit(body_, bytes, framing_ == Framing::chunked);
  body_.clear();
  co_return sent;
}

Task<Status> ConnectionWriter::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (auto refused = refuseBody(length)) co_return *refused;
  if (length == 0) co_return Status{};
  written_ += length;
  if (isHead_) {
    if (headDecided_ || written_ <= kBufferSize) co_return Status{};
    decideFraming(false);
    co_return co_await emit({});
  }
  if (!headDecided_) decideFraming(false);
  if (framing_ == Framing::chunked && !body_.empty()) {
    appendChunkHeader(body_.size());
    staged_ += body_;
    staged_ += "\r\n";
    body_.clear();
  }
  if (framing_ == Framing::chunked) appendChunkHeader(length);
  std::uint64_t fileSent = length <= kSmallFileMax ? sendWithSmallFile(fd, offset, length) : 0;
  if (failed_) co_return *failed_;
  if (fileSent == length) {
    if (framing_ == Framing::chunked) staged_ += "\r\n";
    co_return Status{};
  }
  Status sent = co_await emit(body_, {}, false, true);
  body_.clear();
  if (!sent) co_return sent;
  sent = co_await connection_->sendFile(fd, offset + fileSent, length - fileSent);
  if (!sent) {
    failed_ = sent.error();
    co_return sent;
  }
  if (framing_ == Framing::chunked) staged_ += "\r\n";
  co_return Status{};
}

void ConnectionWriter::releaseIdleBuffers() {
  if (staged_.empty()) std::string().swap(staged_);
  if (body_.empty()) std::string().swap(body_);
  // Once the head is decided its fields are never read again.
  if (headDecided_) header_ = Headers();
}

// Up to 16 KiB, one copy out of the page cache costs less than a second call that splices the
// pages behind a corked head, so a small body goes in the head's own write; a larger one costs
// more copied in and out than spliced. Returns the file bytes sent; the rest, and anything staged
// that a full socket left over, go the usual way. Sets failed_ on a failed write.
std::uint64_t ConnectionWriter::sendWithSmallFile(int fd, std::uint64_t offset,
                                                  std::uint64_t length) {
  char* copy = smallFileBuffer();
  if (!readWhole(fd, copy, static_cast<std::size_t>(length), offset)) return 0;
  std::array<iovec, 3> iov{};
  int count = 0;
  if (!staged_.empty()) iov[count++] = toIovec(staged_);
  if (!body_.empty()) iov[count++] = toIovec(body_);
  iov[count++] = iovec{copy, static_cast<std::size_t>(length)};
  ssize_t n = connection_->sendOnce(iov.data(), count, kSendFlags);
  if (n < 0) {
    if (n != -EAGAIN && n != -EWOULDBLOCK) failed_ = connection_->writeFailed(static_cast<int>(-n));
    return 0;
  }
  auto sent = static_cast<std::size_t>(n);
  std::size_t before = staged_.size() + body_.size();
  if (sent >= before) {
    staged_.clear();
    body_.clear();
    return sent - before;
  }
  if (sent < staged_.size()) {
    staged_.erase(0, sent);
  } else {
    body_.erase(0, sent - staged_.size());
    staged_.clear();
  }
  return 0;
}

Task<void> ConnectionWriter::flush() {
  if (failed_) co_return;
  if (status_ == 0) status_ = 200;
  if (!headDecided_) decideFraming(false);
  if (framing_ == Framing::chunked && !body_.empty()) appendChunkHeader(body_.size());
  bool chunked = framing_ == Framing::chunked && !body_.empty();
  (void)co_await emit(body_, {}, chunked);
  body_.clear();
}

Task<void> ConnectionWriter::finish() {
  if (failed_) co_return;
  if (status_ == 0) status_ = 200;
  if (!headDecided_) decideFraming(true);
  std::string_view last;
  if (framing_ == Framing::chunked) {
    if (!body_.empty()) appendChunkHeader(body_.size());
    last = body_.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
  }
  // A body sent whole by writeFile leaves nothing here, and no frame is needed to say so.
  if (!staged_.empty() || !body_.empty() || !last.empty()) (void)co_await emit(body_, last);
  body_.clear();
  // A short body would leave the client waiting for bytes that never come.
  if (!isHead_ && declared_ && written_ < *declared_) closeAfter_ = true;
}

void ConnectionWriter::decideFraming(bool handlerDone) {
  headDecided_ = true;
  if (status_ == 0) status_ = 200;
  header_.remove("Transfer-Encoding");
  if (!bodyAllowedForStatus(status_)) {
    header_.remove("Content-Length");
    framing_ = Framing::none;
  } else {
    const std::string* length = header_.find("Content-Length");
    declared_ = length ? parseContentLength(*length) : std::nullopt;
    if (length && !declared_) header_.remove("Content-Length");
    if (declared_) {
      framing_ = Framing::length;
    } else if (handlerDone && (!isHead_ || written_ > 0)) {
      header_.set("Content-Length", std::to_string(written_));
      declared_ = written_;
      framing_ = Framing::length;
    } else if (isHead_) {
      framing_ = Framing::none;
    } else if (minorVersion_ >= 1) {
      framing_ = Framing::chunked;
    } else {
      framing_ = Framing::untilClose;
      closeAfter_ = true;
    }
  }
  const std::string* connection = header_.find("Connection");
  if (connection && hasToken(*connection, "close")) closeAfter_ = true;
  if (connection_->host_.isClosing()) closeAfter_ = true;
  appendHead();
}

void ConnectionWriter::appendHead() {
  const std::string* connection = header_.find("Connection");
  if (closeAfter_ && minorVersion_ >= 1 && !(connection && hasToken(*connection, "close"))) {
    header_.set("Connection", "close");
  } else if (!closeAfter_ && wantsKeepAlive10_ && !connection) {
    header_.set("Connection", "keep-alive");
  }
  appendStatusLine(staged_, minorVersion_, status_);
  appendFields(staged_, header_);
  if (!header_.has("Date")) appendField(staged_, "Date", currentHttpDate());
  if (framing_ == Framing::chunked) appendField(staged_, "Transfer-Encoding", "chunked");
  staged_ += "\r\n";
}

void ConnectionWriter::appendChunkHeader(std::uint64_t size) {
  fmt::format_to(std::back_inserter(staged_), "{:x}\r\n", size);
}

Task<Status> ConnectionWriter::emit(std::string_view data, std::string_view more, bool chunkEnds,
                                    bool moreFollows) {
  if (failed_) co_return *failed_;
  std::array<iovec, 4> iov{};
  int count = 0;
  if (!staged_.empty()) iov[count++] = toIovec(staged_);
  if (!isHead_) {
    if (!data.empty()) iov[count++] = toIovec(data);
    if (!more.empty()) iov[count++] = toIovec(more);
    if (chunkEnds) iov[count++] = toIovec("\r\n");
  }
  if (count == 0) co_return Status{};
  Status sent = co_await connection_->sendAll(iov.data(), count, moreFollows);
  staged_.clear();
  if (!sent) failed_ = sent.error();
  co_return sent;
}

// ---- Connection

namespace {

// Enough for the connections one loop serves at once in a burst; beyond that a wake-up makes one.
constexpr std::size_t kMaxSpareExchanges = 16;

// Exchanges given back on this thread. Only the thread's own connections take from it.
std::vector<std::unique_ptr<Exchange>>& spareExchanges() {
  thread_local std::vector<std::unique_ptr<Exchange>> spares;
  return spares;
}

}  // namespace

// The connections of one event loop that wait idle in their frames, least recently busy first.
// Past the limit the oldest is told to park, so a loop keeps few frames however many idle
// connections it holds, and needs no timer for it.
class IdleRoster final : public asio::execution_context::service {
 public:
  using key_type = IdleRoster;
  inline static asio::execution_context::id id;

  explicit IdleRoster(asio::execution_context& context) : service(context) {}

  void add(Connection& connection, std::size_t limit) {
    connection.idlePrev_ = last_;
    connection.idleNext_ = nullptr;
    (last_ ? last_->idleNext_ : first_) = &connection;
    last_ = &connection;
    connection.inRoster_ = true;
    if (++size_ > limit) {
      Connection& oldest = *first_;
      remove(oldest);
      oldest.parking_ = true;
      error_code ignored;
      oldest.socket_.cancel(ignored);
    }
  }

  void remove(Connection& connection) {
    if (!connection.inRoster_) return;
    (connection.idlePrev_ ? connection.idlePrev_->idleNext_ : first_) = connection.idleNext_;
    (connection.idleNext_ ? connection.idleNext_->idlePrev_ : last_) = connection.idlePrev_;
    connection.inRoster_ = false;
    --size_;
  }

 private:
  // The loop is going away: its connections may outlive this list only briefly, unlinked.
  void shutdown() override {
    while (first_) remove(*first_);
  }

  Connection* first_ = nullptr;
  Connection* last_ = nullptr;
  std::size_t size_ = 0;
};

Exchange::Exchange(std::size_t maxHeaderBytesIn)
    : maxHeaderBytes(maxHeaderBytesIn),
      in(maxHeaderBytesIn + kReadSize),
      parser(maxHeaderBytesIn) {}

Connection::Connection(ConnectionHost& host, Socket socket)
    : host_(host),
      socket_(std::move(socket)),
      watchdog_(socket_.get_executor()),
      roster_(&asio::use_service<IdleRoster>(
          asio::query(socket_.get_executor(), asio::execution::context))),
      accepted_(Clock::now()) {}

Connection::~Connection() { roster_->remove(*this); }

void Connection::start() {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  setDeadline(accepted_ + host_.options().readHeaderTimeout);
  spawn(false);
}

void Connection::spawn(bool readable) {
  try {
    asio::co_spawn(socket_.get_executor(), serve(shared_from_this(), readable), asio::detached);
  } catch (const std::exception& e) {
    host_.log(fmt::format("http: panic serving connection: {}", e.what()));
    end();
  }
}

void Connection::end() {
  closeNow();
  releaseExchange();
  host_.forget(*this);
}

// Serves requests until the connection ends or parks; readable says the socket has bytes
// already. Between requests it holds no exchange, only its socket, this frame and the wait. The
// wait and the request share this one coroutine: a held session stream keeps a frame less.
Task<void> Connection::serve(std::shared_ptr<Connection> self, bool readable) {
  bool parks = false;
  try {
    while (!closed_) {
      if (readable || !exchange_ || exchange_->in.size() == 0) {
        if (!readable) {
          if (!enterIdle()) break;
          if (host_.options().idleAwakeLimit == 0) {
            parks = true;
            break;
          }
          roster_->add(*this, host_.options().idleAwakeLimit);
          auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
          reading_ = false;
          roster_->remove(*this);
          if (ec || closed_) {
            parks = ec == asio::error::operation_aborted && parking_ && !closed_ && !timedOut_;
            break;
          }
        }
        readable = false;
        acquireExchange();
        // Woken by readable bytes, so most heads are read whole here, without a wait of
        // readMore's.
        Intake intake = receiveNow();
        if (intake == Intake::none) continue;
        if (intake == Intake::ended) break;
      }
      const bool first = std::exchange(first_, false);
      if (!first && host_.isClosing()) break;
      Exchange& x = *exchange_;
      Refusal refusal = startRequest();
      // Most heads arrive whole in one read and need no frame of readHead's.
      if ((refusal != Refusal::none || !x.parser.headDone()) &&
          !co_await readHead(first, refusal)) {
        break;
      }
      const bool optionsStar = x.request.method == "OPTIONS" && x.request.target == "*";
      bool bodyUnread = false;
      // Tested here, not in readBody: most requests have no body and need no frame for it.
      if (x.parser.hasBody() && !x.parser.complete() &&
          !co_await readBody(optionsStar, bodyUnread)) {
        break;
      }
      x.writer.begin(x.request,
                     !x.parser.wantsKeepAlive() || bodyUnread || peerEof_ || host_.isClosing());
      if (optionsStar) {
        x.writer.header().set("Content-Length", "0");
      } else {
        startHandler();
        bool handled = false;
        try {
          co_await host_.handler().serve(x.writer, x.request);
          handled = true;
        } catch (const std::exception& e) {
          host_.log(fmt::format("http: panic serving {}: {}", x.request.target, e.what()));
        } catch (...) {
          host_.log(fmt::format("http: panic serving {}: unknown exception", x.request.target));
        }
        handlerRunning_ = false;
        if (!handled) {
          closeNow();
          break;
        }
      }
      co_await x.writer.finish();
      if (watching_) co_await stopEofWatch();
      x.request.context.cancel();
      if (x.writer.closesConnection() || peerEof_ || closed_ || host_.isClosing()) {
        co_await endGracefully(bodyUnread);
        break;
      }
    }
  } catch (const std::exception& e) {
    host_.log(fmt::format("http: panic serving connection: {}", e.what()));
    parks = false;
  } catch (...) {
    host_.log("http: panic serving connection: unknown exception");
    parks = false;
  }
  if (parks) {
    releaseExchange();
    park();
    co_return;
  }
  closeNow();
  // The watch reads into the exchange, so it ends before the exchange goes.
  if (watching_) co_await stopEofWatch();
  releaseExchange();
  host_.forget(*self);
}

// Gives back the exchange and starts the idle limit; false when the server is closing.
bool Connection::enterIdle() {
  releaseExchange();
  if (!first_) {
    if (host_.isClosing()) return false;
    phase_ = Phase::idle;
    setDeadline(Clock::now() + host_.options().idleTimeout);
  }
  reading_ = true;
  timedOut_ = parking_ = false;
  return true;
}

void Connection::startHandler() {
  exchange_->request.context = requestContext();
  setDeadline(Clock::time_point::max());
  handlerRunning_ = true;
}

Refusal Connection::startRequest() {
  phase_ = Phase::active;
  exchange_->parser.start(exchange_->request);
  return parseBufferedHead();
}

// A parked connection waits by a plain callback, which spawns a new serve() when bytes come.
void Connection::park() {
  reading_ = true;
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_allocator(std::allocator<void>(), [self = shared_from_this()](error_code ec) {
        self->reading_ = false;
        if (ec || self->closed_) return self->end();
        self->spawn(true);
      }));
}

void Connection::acquireExchange() {
  if (exchange_) return;
  const std::size_t limit = host_.options().maxHeaderBytes;
  std::vector<std::unique_ptr<Exchange>>& spares = spareExchanges();
  while (!spares.empty() && !exchange_) {
    std::unique_ptr<Exchange> spare = std::move(spares.back());
    spares.pop_back();
    if (spare->maxHeaderBytes == limit) exchange_ = std::move(spare);
  }
  if (!exchange_) exchange_ = std::make_unique<Exchange>(limit);
  exchange_->writer.attach(*this);
}

// Only an exchange with nothing unread is worth keeping, and a large buffer goes back to the heap.
void Connection::releaseExchange() {
  if (!exchange_) return;
  std::vector<std::unique_ptr<Exchange>>& spares = spareExchanges();
  if (exchange_->in.size() == 0 && spares.size() < kMaxSpareExchanges) {
    if (exchange_->in.capacity() > kShrinkAbove) exchange_->in.shrink_to_fit();
    spares.push_back(std::move(exchange_));
  }
  exchange_.reset();
}

// Where the next read goes: at least kReadSize, or all the room the buffer already has.
asio::mutable_buffer Connection::readRoom() {
  boost::beast::flat_buffer& in = exchange_->in;
  std::size_t room = in.max_size() - in.size();
  return in.prepare(std::min(room, std::max(kReadSize, in.capacity() - in.size())));
}

Connection::Intake Connection::receiveNow() {
  error_code ec;
  std::size_t n = socket_.receive(readRoom(), 0, ec);
  exchange_->in.commit(n);
  if (n > 0) return Intake::bytes;
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    return Intake::none;
  }
  peerEof_ = true;
  return Intake::ended;
}

// Parses what has been read so far; returns the refusal the head has earned, if any.
Refusal Connection::parseBufferedHead() {
  boost::beast::flat_buffer& in = exchange_->in;
  RequestParser& parser = exchange_->parser;
  if (in.size() > 0) {
    auto data = in.data();
    in.consume(
        parser.parseHead(std::string_view(static_cast<const char*>(data.data()), data.size())));
  }
  Refusal refusal = parser.refusal();
  if (refusal == Refusal::none && !parser.headDone() && in.size() >= in.max_size()) {
    refusal = Refusal::headerTooLarge;
  }
  return refusal;
}

// Reads until the head is whole, from where parseBufferedHead left it.
Task<bool> Connection::readHead(bool first, Refusal refusal) {
  bool deadlineSet = first;
  const Clock::time_point started = Clock::now();
  while (true) {
    if (refusal != Refusal::none) {
      co_await sendRefusal(refusal);
      co_return false;
    }
    if (exchange_->parser.headDone()) co_return true;
    if (!deadlineSet) {
      setDeadline(started + host_.options().readHeaderTimeout);
      deadlineSet = true;
    }
    bool partial = exchange_->in.size() > 0;
    if (!co_await readMore()) {
      // A client that half-closes inside a head still reads the answer.
      if (partial && peerEof_ && !closed_) co_await sendRefusal(Refusal::badRequest);
      co_return false;
    }
    if (phase_ == Phase::fresh) phase_ = Phase::active;
    refusal = parseBufferedHead();
  }
}

// Called only while a body is still to come.
Task<bool> Connection::readBody(bool optionsStar, bool& bodyUnread) {
  boost::beast::flat_buffer& in = exchange_->in;
  RequestParser& parser = exchange_->parser;
  // The client waits for our word before sending; reading nothing, the connection ends after.
  if (parser.expectsContinue() && !optionsStar) {
    bodyUnread = true;
    co_return true;
  }
  if (parser.expectsContinue()) {
    iovec iov = toIovec(kContinue);
    if (!co_await sendAll(&iov, 1, false)) co_return false;
  }
  const std::uint64_t bound = optionsStar ? kMaxOptionsBody : kMaxBodyDrain;
  setDeadline(Clock::time_point::max());
  while (true) {
    if (in.size() > 0) {
      auto data = in.data();
      in.consume(
          parser.parseBody(std::string_view(static_cast<const char*>(data.data()), data.size())));
    }
    if (parser.refusal() != Refusal::none) {
      co_await sendRefusal(parser.refusal());
      co_return false;
    }
    if (parser.complete()) co_return true;
    if (parser.bodyBytesRead() >= bound) {
      bodyUnread = true;
      co_return true;
    }
    if (!co_await readMore()) {
      if (peerEof_ && !closed_) co_await sendRefusal(Refusal::badRequest);
      co_return false;
    }
  }
}

Task<bool> Connection::readMore() {
  if (closed_) co_return false;
  if (exchange_->in.size() >= exchange_->in.max_size()) co_return false;
  auto buffers = readRoom();
  reading_ = true;
  timedOut_ = false;
  auto [ec, n] = co_await socket_.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
  reading_ = false;
  exchange_->in.commit(n);
  if (n > 0) co_return true;
  if (ec && ec != asio::error::operation_aborted) peerEof_ = true;
  co_return false;
}

Task<void> Connection::sendRefusal(Refusal refusal) {
  iovec iov = toIovec(refusalReply(refusal));
  if (co_await sendAll(&iov, 1, false)) co_await endGracefully(true);
}

bool Connection::hasUnreadInput() {
  if (exchange_ && exchange_->in.size() > 0) return true;
  int pending = 0;
  return ::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
}

// Closing a socket that still holds unread input makes the kernel answer with a reset, which
// can destroy the reply in flight; so such a connection stops sending and drains first.
Task<void> Connection::endGracefully(bool mayStillSend) {
  if (closed_ || peerEof_) co_return;
  phase_ = Phase::closing;
  if (!mayStillSend && !hasUnreadInput()) co_return;
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  setDeadline(Clock::now() + kLingerTime);
  std::size_t drained = 0;
  while (drained < kMaxLingerBytes) {
    drained += exchange_->in.size();
    exchange_->in.clear();
    if (!co_await readMore()) break;
  }
}

// A new connection counts as busy for a while so a request already on its way is not lost,
// but one that has received nothing at all is closed at once: browsers open spare
// connections ahead of need, and waiting on those would outlast any shutdown deadline.
void Connection::closeIfIdle() {
  if (closed_) return;
  Phase now = phase();
  bool quiet =
      now == Phase::idle || now == Phase::closing ||
      (now == Phase::fresh &&
       (!hasUnreadInput() || Clock::now() - accepted_ > host_.options().newConnectionBusyFor));
  if (quiet) closeNow();
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::closing;
  if (exchange_) exchange_->request.context.cancel();
  error_code ignored;
  socket_.close(ignored);
  watchdog_.cancel();
}

void Connection::setDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline < armedAt_) armWatchdog(deadline);
}

// Exactly sized rather than recycled: on an idle connection the wait is pending for long.
void Connection::armWatchdog(Clock::time_point at) {
  armedAt_ = at;
  watchdog_.expires_at(at);
  watchdog_.async_wait(asio::bind_allocator(
      std::allocator<void>(),
      [self = shared_from_this(), generation = ++watchdogGeneration_](error_code ec) {
        if (ec || generation != self->watchdogGeneration_ || self->closed_) return;
        self->armedAt_ = Clock::time_point::max();
        if (Clock::now() < self->deadline_) {
          if (self->deadline_ != Clock::time_point::max()) self->armWatchdog(self->deadline_);
          return;
        }
        if (!self->reading_) return;
        self->timedOut_ = true;
        error_code ignored;
        self->socket_.cancel(ignored);
      }));
}

// Only a handler that looks at its request's cancellation needs a read kept pending to see the
// client leave, so the watch starts at the first look, on the connection's own executor, and
// most requests never pay for it. The look may come from any thread, and from a context a
// handler kept from an earlier request: that starts the watch for whichever handler runs, which
// costs a read and changes nothing else. The context holds the connection only weakly.
Context Connection::requestContext() {
  return Context::withCancelOnDemand([weak = weak_from_this()] {
    std::shared_ptr<Connection> self = weak.lock();
    if (!self) return;
    asio::post(self->socket_.get_executor(), [self] {
      if (!self->handlerRunning_ || self->closed_ || self->peerEof_ || self->watching_) return;
      if (self->exchange_ && self->exchange_->in.size() == 0) self->startEofWatch();
    });
  });
}

// A handler that waits may wait for hours (an event stream): meanwhile the read buffer shrinks
// to what seeing the end of the stream takes.
void Connection::startEofWatch() {
  watching_ = true;
  exchange_->writer.releaseIdleBuffers();
  exchange_->parser.releaseStorage();
  boost::beast::flat_buffer& in = exchange_->in;
  if (in.size() == 0) in.shrink_to_fit();
  // No deadline runs while a handler does; the wait of an earlier one would only sit there.
  if (deadline_ == Clock::time_point::max() && armedAt_ != Clock::time_point::max()) {
    armedAt_ = Clock::time_point::max();
    watchdog_.cancel();
  }
  armEofWatch();
}

// Readiness rather than a read: the watch holds no buffer until bytes come, and those of a next
// request are kept for it.
void Connection::armEofWatch() {
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_cancellation_slot(watchCancel_.slot(), [self = shared_from_this()](error_code ec) {
        self->endEofWatch(ec);
      }));
}

void Connection::endEofWatch(error_code ec) {
  if (ec != asio::error::operation_aborted) {
    Intake intake = ec ? Intake::ended : receiveNow();
    if (intake == Intake::none && !watchStopping_) return armEofWatch();
    if (intake == Intake::ended) {
      peerEof_ = true;
      exchange_->request.context.cancel();
    }
  }
  watching_ = watchStopping_ = false;
  if (watchWaiter_) {
    auto waiter = std::move(*watchWaiter_);
    watchWaiter_.reset();
    std::move(waiter)();
  }
}

Task<void> Connection::stopEofWatch() {
  if (!watching_) co_return;
  watchStopping_ = true;
  watchCancel_.emit(asio::cancellation_type::terminal);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { watchWaiter_.emplace(std::move(handler)); }, asio::use_awaitable);
}

Error Connection::writeFailed(int code) {
  exchange_->request.context.cancel();
  return Error::wrap("write", Error::fromErrno(code));
}

Task<bool> Connection::waitWritable() {
  if (closed_) co_return false;
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
  co_return !ec && !closed_;
}

ssize_t Connection::sendOnce(iovec* iov, int count, int flags) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  while (true) {
    ssize_t n = ::sendmsg(socket_.native_handle(), &message, flags);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

Task<Status> Connection::sendAll(iovec* iov, int count, bool moreFollows) {
  const int flags = kSendFlags | (moreFollows ? kMoreFlag : 0);
  while (count > 0) {
    ssize_t n = sendOnce(iov, count, flags);
    if (n < 0) {
      auto code = static_cast<int>(-n);
      if (code != EAGAIN && code != EWOULDBLOCK) co_return writeFailed(code);
      if (!co_await waitWritable()) co_return writeFailed(ECANCELED);
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  co_return Status{};
}

// The file goes from the page cache to the socket without passing through user space.
Task<Status> Connection::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t left = length;
  auto position = static_cast<off_t>(offset);
  while (left > 0) {
    std::uint64_t want = std::min(left, kMaxSendfileChunk);
#if VESNARO_LINUX_ROUTES
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &position, want);
    int code = n < 0 ? errno : 0;
    std::uint64_t sent = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    bool atEnd = n == 0;
#elif defined(__APPLE__)
    off_t len = static_cast<off_t>(want);
    int r = ::sendfile(fd, socket_.native_handle(), position, &len, nullptr, 0);
    int code = r < 0 ? errno : 0;
    std::uint64_t sent = len > 0 ? static_cast<std::uint64_t>(len) : 0;
    position += static_cast<off_t>(sent);
    bool atEnd = r == 0 && sent == 0;
#else
    // No sendfile on this route: every file goes the way one on a volume without it goes.
    (void)want;
    int code = ENOSYS;
    std::uint64_t sent = 0;
    bool atEnd = false;
#endif
    left -= sent;
    if (sent > 0 && code == 0) continue;
    if (atEnd) {
      exchange_->request.context.cancel();
      co_return fileEndedEarly();
    }
    if (code == EINTR || (sent > 0 && (code == EAGAIN || code == EWOULDBLOCK))) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      if (!co_await waitWritable()) co_return writeFailed(ECANCELED);
      continue;
    }
    // macOS reports a file system without sendfile as ENOTSUP, which is not EOPNOTSUPP there.
    if (code == EINVAL || code == ENOSYS || code == ENOTSOCK || code == EOPNOTSUPP ||
        code == ENOTSUP) {
      co_return co_await copyFile(fd, static_cast<std::uint64_t>(position), left);
    }
    if (code == EPIPE) discardPendingSigpipe();
    co_return writeFailed(code);
  }
  co_return Status{};
}

// For descriptors the kernel cannot send from directly (pipes, some file systems).
Task<Status> Connection::copyFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> chunk(64 * 1024);
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return writeFailed(errno);
    if (n == 0) {
      exchange_->request.context.cancel();
      co_return fileEndedEarly();
    }
    iovec iov{chunk.data(), static_cast<std::size_t>(n)};
    Status sent = co_await sendAll(&iov, 1, false);
    if (!sent) co_return sent;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  co_return Status{};
}

}  // namespace vesnaro::http
