#include "connection.hpp"

#include <fmt/format.h>
#include <unistd.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "../thread_cache.hpp"

namespace vesnaro::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadSize = 4096;              // per read into the request buffer
constexpr std::size_t kShrinkAbove = 16 * 1024;      // buffer capacity kept between requests
constexpr std::uint64_t kMaxBodyDrain = 256 * 1024;  // beyond this the connection is not reused
constexpr std::uint64_t kMaxOptionsBody = 4096;
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Enough for the connections one loop serves at once in a burst; beyond that a wake-up makes one.
constexpr std::size_t kMaxSpareExchanges = 16;

// Exchanges given back on this thread. Only the thread's own connections take from it.
std::vector<std::unique_ptr<Exchange>>& spareExchanges() {
  return threadCache<std::vector<std::unique_ptr<Exchange>>>();
}

}  // namespace

// The connections of one event loop that wait idle in their frames, least recently busy first.
// Past the limit the oldest is told to park, so a loop keeps few frames however many idle
// connections it holds, and needs no timer for it.
class Connection::IdleRoster final : public asio::execution_context::service {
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
  error_code ec;
  // receiveNow reads without waiting only on a socket marked so: without the mark it would block
  // the loop.
  socket_.non_blocking(true, ec);
  if (ec) {
    host_.log(fmt::format("http: connection: {}", ec.message()));
    return end();
  }
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  SocketOutput(socket_).refuseSigpipe();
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

// The connection's life: it waits for its next request and serves it, again and again, until the
// wait parks or ends it or a request was its last; readable says the socket has bytes already.
// Parked, it holds only its socket and a readiness wait, which spawns serve() again. A held
// session stream keeps the frames of this and its handler only. Each step is a plain function
// that does what it can without a wait; what it leaves is the only coroutine awaited, so a request
// whose head comes whole and whose answer goes out at once costs no frame beyond the read's and
// its handler's.
Task<void> Connection::serve(std::shared_ptr<Connection> self, bool readable) {
  Next next = Next::kEnd;
  try {
    while (true) {
      next = arrived(std::exchange(readable, false));
      if (next == Next::kWait) next = awaitRequest();
      if (next == Next::kWait) next = woke(co_await readIdle());
      if (next != Next::kRequest) break;
      Step step = beginRequest();
      if (step == Step::kRead) step = co_await readRequest();
      if (step == Step::kHandle) co_await handle();
      if (step == Step::kEnd) break;
      std::optional<bool> goesOn = finishNow();
      if (!goesOn) goesOn = co_await finishRest();
      if (!*goesOn) break;
    }
  } catch (const std::exception& e) {
    logPanic(e.what());
    next = Next::kEnd;
  } catch (...) {
    logPanic("unknown exception");
    next = Next::kEnd;
  }
  if (next == Next::kPark) {
    releaseExchange();
    park();
    co_return;
  }
  closeNow();
  // The watch reads into the exchange, so it ends before the exchange goes.
  if (eofWatch_.watching) co_await stopEofWatch();
  releaseExchange();
  host_.forget(*self);
}

// A handler's panic names its request; it ends the connection like any other.
void Connection::logPanic(std::string_view what) {
  if (eofWatch_.handlerRunning && exchange_) {
    eofWatch_.handlerRunning = false;
    host_.log(fmt::format("http: panic serving {}: {}", exchange_->request.target, what));
  } else {
    host_.log(fmt::format("http: panic serving connection: {}", what));
  }
}

// What is there for the next request without a wait: bytes read ahead, or what a read finds at
// once on a socket that woke readable. Woken so, most heads are read whole here.
Connection::Next Connection::arrived(bool readable) {
  if (closed_) return Next::kEnd;
  if (exchange_ && exchange_->in.size() > 0) return Next::kRequest;
  if (!readable) return Next::kWait;
  acquireExchange();
  switch (receiveNow()) {
    case Intake::kBytes:
      return Next::kRequest;
    case Intake::kNone:
      return Next::kWait;
    case Intake::kEnded:
      break;
  }
  return Next::kEnd;
}

// Between requests with nothing read ahead: kWait once listed in the loop's roster, where
// readIdle waits until bytes come, the roster parks the connection, or a deadline, the peer or a
// close ends it.
Connection::Next Connection::awaitRequest() {
  if (!enterIdle()) return Next::kEnd;
  if (host_.options().idleAwakeLimit == 0) return Next::kPark;
  roster_->add(*this, host_.options().idleAwakeLimit);
  acquireExchange();
  return Next::kWait;
}

// A read, not a readiness wait: Asio re-arms the descriptor by epoll_ctl for every readiness wait.
Task<std::tuple<error_code, std::size_t>> Connection::readIdle() {
  return socket_.async_read_some(readRoom(), asio::as_tuple(asio::use_awaitable));
}

Connection::Next Connection::woke(std::tuple<error_code, std::size_t> read) {
  auto [ec, n] = read;
  deadline_.reading = false;
  roster_->remove(*this);
  exchange_->in.commit(n);
  if (n > 0 && !closed_) return Next::kRequest;
  const bool parks =
      ec == asio::error::operation_aborted && parking_ && !closed_ && !deadline_.expired;
  return parks ? Next::kPark : Next::kEnd;
}

// Starts a request on what has been read. Most heads arrive whole in one read, with no body to
// come, so most requests are answered without a frame of readRequest's.
Connection::Step Connection::beginRequest() {
  if (!first_ && host_.isClosing()) return Step::kEnd;
  Exchange& x = *exchange_;
  bodyUnread_ = false;
  startRequest();
  if (parseBufferedHead() != Refusal::kNone || !x.parser.headDone()) return Step::kRead;
  first_ = false;
  if (x.parser.hasBody() && !x.parser.complete()) return Step::kRead;
  return beginAnswer();
}

// The rest of the head and the body, where beginRequest left them.
Task<Connection::Step> Connection::readRequest() {
  Exchange& x = *exchange_;
  if (headRefusal() != Refusal::kNone || !x.parser.headDone()) {
    if (!co_await readHead(std::exchange(first_, false))) co_return Step::kEnd;
  }
  const bool optionsStar = x.request.method == "OPTIONS" && x.request.target == "*";
  if (x.parser.hasBody() && !x.parser.complete() && !co_await readBody(optionsStar, bodyUnread_)) {
    co_return Step::kEnd;
  }
  co_return beginAnswer();
}

// kFinish for OPTIONS *, which the server answers itself.
Connection::Step Connection::beginAnswer() {
  Exchange& x = *exchange_;
  x.writer.begin(x.request,
                 !x.parser.wantsKeepAlive() || bodyUnread_ || peerEof_ || host_.isClosing());
  if (x.request.method != "OPTIONS" || x.request.target != "*") return Step::kHandle;
  x.writer.header().set("Content-Length", "0");
  return Step::kFinish;
}

// Most handlers never look at their context, so one made for an earlier request that nobody saw
// serves again: a new one costs two allocations, and its cancel a write to a count every loop
// shares.
Task<void> Connection::handle() {
  Exchange& x = *exchange_;
  if (!x.contextIsOwn || !x.request.context.isUnseen()) {
    x.request.context = requestContext();
    x.contextIsOwn = true;
  }
  setDeadline(Clock::time_point::max());
  eofWatch_.handlerRunning = true;
  return host_.handler().serve(x.writer, x.request);
}

// Ends the answer: whether the connection goes on to its next request, or nothing when a send,
// the end of the watch or a graceful close is still to be waited for in finishRest.
std::optional<bool> Connection::finishNow() {
  eofWatch_.handlerRunning = false;
  Exchange& x = *exchange_;
  answerSent_ = x.writer.finishNow();
  if (!answerSent_ || eofWatch_.watching || closesAfter()) return std::nullopt;
  // Nobody can learn of the end of a context nobody saw: it stays for the next request.
  if (!x.request.context.isUnseen()) x.request.context.cancel();
  return true;
}

Task<bool> Connection::finishRest() {
  Exchange& x = *exchange_;
  if (!answerSent_) co_await x.writer.finishRest();
  if (eofWatch_.watching) co_await stopEofWatch();
  if (!x.request.context.isUnseen()) x.request.context.cancel();
  if (closesAfter()) {
    co_await endGracefully(bodyUnread_);
    co_return false;
  }
  co_return true;
}

bool Connection::closesAfter() const {
  return exchange_->writer.closesConnection() || peerEof_ || closed_ || host_.isClosing();
}

// Starts the idle limit; false when the server is closing. A large read buffer goes back to the
// heap, as it does from a parked connection.
bool Connection::enterIdle() {
  if (exchange_ && exchange_->in.capacity() > kShrinkAbove) exchange_->in.shrink_to_fit();
  if (!first_) {
    if (host_.isClosing()) return false;
    phase_ = Phase::kIdle;
    setDeadline(Clock::now() + host_.options().idleTimeout);
  }
  deadline_.reading = true;
  deadline_.expired = parking_ = false;
  return true;
}

void Connection::startRequest() {
  phase_ = Phase::kActive;
  exchange_->parser.start(exchange_->request);
}

// A parked connection waits by a plain callback, which spawns a new serve() when bytes come.
void Connection::park() {
  deadline_.reading = true;
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_allocator(std::allocator<void>(), [self = shared_from_this()](error_code ec) {
        self->deadline_.reading = false;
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
  exchange_->writer.attach(SocketOutput(socket_), *this);
}

// Only an exchange with nothing unread is worth keeping, and a large buffer goes back to the heap.
void Connection::releaseExchange() {
  if (!exchange_) return;
  exchange_->contextIsOwn = false;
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
  const asio::mutable_buffer room = readRoom();
  std::size_t n = socket_.receive(room, 0, ec);
  exchange_->in.commit(n);
  if (n > 0) return Intake::kBytes;
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    return Intake::kNone;
  }
  peerEof_ = true;
  return Intake::kEnded;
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
  return headRefusal();
}

// The refusal the head read so far has earned, if any.
Refusal Connection::headRefusal() const {
  const boost::beast::flat_buffer& in = exchange_->in;
  const RequestParser& parser = exchange_->parser;
  Refusal refusal = parser.refusal();
  if (refusal == Refusal::kNone && !parser.headDone() && in.size() >= in.max_size()) {
    refusal = Refusal::kHeaderTooLarge;
  }
  return refusal;
}

// Reads until the head is whole, from where parseBufferedHead left it.
Task<bool> Connection::readHead(bool first) {
  bool deadlineSet = first;
  const Clock::time_point started = Clock::now();
  Refusal refusal = headRefusal();
  while (true) {
    if (refusal != Refusal::kNone) {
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
      if (partial && peerEof_ && !closed_) co_await sendRefusal(Refusal::kBadRequest);
      co_return false;
    }
    if (phase_ == Phase::kFresh) phase_ = Phase::kActive;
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
    SocketOutput output(socket_);
    if (!co_await output.sendAll(kContinue)) co_return false;
  }
  const std::uint64_t bound = optionsStar ? kMaxOptionsBody : kMaxBodyDrain;
  setDeadline(Clock::time_point::max());
  while (true) {
    if (in.size() > 0) {
      auto data = in.data();
      in.consume(
          parser.parseBody(std::string_view(static_cast<const char*>(data.data()), data.size())));
    }
    if (parser.refusal() != Refusal::kNone) {
      co_await sendRefusal(parser.refusal());
      co_return false;
    }
    if (parser.complete()) co_return true;
    if (parser.bodyBytesRead() >= bound) {
      bodyUnread = true;
      co_return true;
    }
    if (!co_await readMore()) {
      if (peerEof_ && !closed_) co_await sendRefusal(Refusal::kBadRequest);
      co_return false;
    }
  }
}

Task<bool> Connection::readMore() {
  if (closed_) co_return false;
  if (exchange_->in.size() >= exchange_->in.max_size()) co_return false;
  auto buffers = readRoom();
  deadline_.reading = true;
  deadline_.expired = false;
  auto [ec, n] = co_await socket_.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
  deadline_.reading = false;
  exchange_->in.commit(n);
  if (n > 0) co_return true;
  if (ec && ec != asio::error::operation_aborted) peerEof_ = true;
  co_return false;
}

Task<void> Connection::sendRefusal(Refusal refusal) {
  SocketOutput output(socket_);
  if (co_await output.sendAll(refusalReply(refusal))) co_await endGracefully(true);
}

bool Connection::hasUnreadInput() {
  if (exchange_ && exchange_->in.size() > 0) return true;
#ifdef _WIN32
  u_long pending = 0;
  return ::ioctlsocket(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
#else
  int pending = 0;
  return ::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
#endif
}

// Closing a socket that still holds unread input makes the kernel answer with a reset, which
// can destroy the reply in flight; so such a connection stops sending and drains first.
Task<void> Connection::endGracefully(bool mayStillSend) {
  if (closed_ || peerEof_) co_return;
  phase_ = Phase::kClosing;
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
      now == Phase::kIdle || now == Phase::kClosing ||
      (now == Phase::kFresh &&
       (!hasUnreadInput() || Clock::now() - accepted_ > host_.options().newConnectionBusyFor));
  if (quiet) closeNow();
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::kClosing;
  if (exchange_) exchange_->request.context.cancel();
  error_code ignored;
  socket_.close(ignored);
  watchdog_.cancel();
}

void Connection::setDeadline(Clock::time_point deadline) {
  deadline_.at = deadline;
  if (deadline < deadline_.armedAt) armWatchdog(deadline);
}

// Exactly sized rather than recycled: on an idle connection the wait is pending for long.
void Connection::armWatchdog(Clock::time_point at) {
  deadline_.armedAt = at;
  watchdog_.expires_at(at);
  watchdog_.async_wait(asio::bind_allocator(
      std::allocator<void>(),
      [self = shared_from_this(), generation = ++deadline_.generation](error_code ec) {
        if (ec || generation != self->deadline_.generation || self->closed_) return;
        self->deadline_.armedAt = Clock::time_point::max();
        if (Clock::now() < self->deadline_.at) {
          if (self->deadline_.at != Clock::time_point::max()) self->armWatchdog(self->deadline_.at);
          return;
        }
        if (!self->deadline_.reading) return;
        self->deadline_.expired = true;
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
    asio::post(self->executor(), [self] {
      if (!self->eofWatch_.handlerRunning || self->closed_ || self->peerEof_ ||
          self->eofWatch_.watching)
        return;
      if (self->exchange_ && self->exchange_->in.size() == 0) self->startEofWatch();
    });
  });
}

// A handler that waits may wait for hours (an event stream): meanwhile the read buffer shrinks
// to what seeing the end of the stream takes.
void Connection::startEofWatch() {
  eofWatch_.watching = true;
  exchange_->writer.releaseIdleBuffers();
  exchange_->parser.releaseStorage();
  boost::beast::flat_buffer& in = exchange_->in;
  if (in.size() == 0) in.shrink_to_fit();
  // No deadline runs while a handler does; the wait of an earlier one would only sit there.
  if (deadline_.at == Clock::time_point::max() && deadline_.armedAt != Clock::time_point::max()) {
    deadline_.armedAt = Clock::time_point::max();
    watchdog_.cancel();
  }
  armEofWatch();
}

// Readiness rather than a read: the watch holds no buffer until bytes come, and those of a next
// request are kept for it.
void Connection::armEofWatch() {
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_cancellation_slot(
                         eofWatch_.cancel.slot(),
                         [self = shared_from_this()](error_code ec) { self->endEofWatch(ec); }));
}

void Connection::endEofWatch(error_code ec) {
  if (ec != asio::error::operation_aborted) {
    Intake intake = ec ? Intake::kEnded : receiveNow();
    if (intake == Intake::kNone && !eofWatch_.stopping) return armEofWatch();
    if (intake == Intake::kEnded) {
      peerEof_ = true;
      exchange_->request.context.cancel();
    }
  }
  eofWatch_.watching = eofWatch_.stopping = false;
  if (eofWatch_.waiter) {
    auto waiter = std::move(*eofWatch_.waiter);
    eofWatch_.waiter.reset();
    std::move(waiter)();
  }
}

Task<void> Connection::stopEofWatch() {
  if (!eofWatch_.watching) co_return;
  eofWatch_.stopping = true;
  eofWatch_.cancel.emit(asio::cancellation_type::terminal);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { eofWatch_.waiter.emplace(std::move(handler)); }, asio::use_awaitable);
}

void Connection::cancelRequest() { exchange_->request.context.cancel(); }

}  // namespace vesnaro::http
