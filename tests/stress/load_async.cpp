/*
 * Puts three kinds of load on the launcher: a crowd of keep-alive connections held open together,
 * clients that dribble an endless request, and downloads dropped partway. Each run function
 * creates its own io_context and a state struct on its stack, spawns coroutines that refer to that
 * struct, and returns the result from it after a bounded run_for. One thread runs all coroutines
 * of a call, so the counters need no locks, and code between two co_awaits is not interleaved with
 * other coroutines.
 */
#include "load_async.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <random>
#include <string_view>

namespace vesnaro::stress {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes each operation return its error code as the first tuple element instead of throwing, so a
// refused or broken connection can be counted.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint loopback(int port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

// The three digits after "HTTP/1.1 "; 0 when they are not there. The buffer holds no NUL.
int parseStatusCode(std::string_view head) {
  if (head.size() < 12) return 0;
  int code = 0;
  // "HTTP/1.1 206" gives 2, 20, 206; any character other than a digit gives 0.
  for (char c : head.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Reads one response with a Content-Length body; the status, or 0 on failure.
awaitable<int> readResponse(tcp::socket& socket, std::string& buffer, std::size_t expectBody) {
  auto [ec, headEnd] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
  if (ec || buffer.size() < 12) co_return 0;
  int status = parseStatusCode(buffer);
  // async_read_until can read past the head. With a 150-byte head, a 1000-byte body and 400 bytes
  // buffered, need is 1150 and the read below fetches the other 750 at offset 400.
  std::size_t need = headEnd + expectBody;
  if (buffer.size() < need) {
    std::size_t have = buffer.size();
    buffer.resize(need);
    auto [rec, n] =
        co_await asio::async_read(socket, asio::buffer(buffer.data() + have, need - have), kTuple);
    if (rec) co_return 0;
  }
  // Removes just this response; bytes beyond it belong to the next one on the connection.
  buffer.erase(0, need);
  co_return status;
}

// Shared by the members of one crowd. Each gets a first response, waits at the gate until every
// member has one or has failed, then sends a second request over the same connection.
struct Crowd {
  tcp::endpoint endpoint;
  std::string request;
  std::size_t bodySize = 0;
  int n = 0;
  int connecting = 0, open = 0, firstDone = 0, finished = 0;
  bool released = false;
  CrowdResult result;
  std::unique_ptr<asio::steady_timer> gate;
  const std::function<int()>* onAllOpen = nullptr;

  // Every member has its first response or has failed: all that will ever be open together are.
  void maybeRelease() {
    // Before the release no member is counted twice: one with a first response waits at the gate
    // and cannot fail yet. The released flag keeps later failures from taking the figures again.
    if (released || firstDone + result.failed < n) return;
    result.peakOpen = open;
    // Runs while the successful members still hold their connections, so the callback sees the
    // server under the full crowd.
    result.serverFds = (*onAllOpen)();
    released = true;
    gate->cancel();
  }
};

awaitable<void> crowdMember(Crowd& crowd) {
  tcp::socket socket(co_await asio::this_coro::executor);
  ++crowd.connecting;
  auto [ec] = co_await socket.async_connect(crowd.endpoint, kTuple);
  --crowd.connecting;
  bool ok = !ec;
  if (ok) ++crowd.open;
  std::string buffer;
  for (int round = 0; ok && round < 2; ++round) {
    // The member that triggers the release arrives here with released already set and must skip
    // the wait: cancel wakes only those already waiting, and the gate does not expire by itself.
    if (round == 1 && !crowd.released) co_await crowd.gate->async_wait(kTuple);
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(crowd.request), kTuple);
    ok = !wec && co_await readResponse(socket, buffer, crowd.bodySize) == 200;
    if (round == 0 && ok) {
      ++crowd.firstDone;
      crowd.maybeRelease();
    }
  }
  if (ok) {
    ++crowd.result.served;
  } else {
    ++crowd.result.failed;
    crowd.maybeRelease();  // a failure must not hold the others forever
  }
}

awaitable<void> spawnCrowd(Crowd& crowd) {
  auto executor = co_await asio::this_coro::executor;
  // The pause inside the loop hands the thread back, so pending connects can finish and bring
  // connecting below 256.
  for (int i = 0; i < crowd.n; ++i) {
    while (crowd.connecting >= 256) co_await pause(std::chrono::milliseconds(1));
    asio::co_spawn(executor, crowdMember(crowd), asio::detached);
  }
}

}  // namespace

CrowdResult runKeepAliveCrowd(int port, const std::string& request, std::size_t bodySize, int n,
                              const std::function<int()>& onAllOpen) {
  // Declared before crowd, so the gate timer is destroyed while its io_context still exists.
  asio::io_context io;
  Crowd crowd;
  crowd.endpoint = loopback(port);
  crowd.request = request;
  crowd.bodySize = bodySize;
  crowd.n = n;
  crowd.onAllOpen = &onAllOpen;
  // An expiry at the end of time makes the timer a plain signal that opens through cancel.
  crowd.gate = std::make_unique<asio::steady_timer>(io, Clock::time_point::max());
  asio::co_spawn(io, spawnCrowd(crowd), asio::detached);
  // Returns early once no work is left. Members still busy after 120 s are counted neither as
  // served nor as failed.
  io.run_for(std::chrono::seconds(120));
  return crowd.result;
}

namespace {

struct Slow {
  tcp::endpoint endpoint;
  std::string head;
  std::chrono::milliseconds dribble, minCut, giveUp;
  SlowResult result;
  Clock::time_point start = Clock::now();
};

// Reads until the server closes; the moment that happens is the cut.
awaitable<void> watchCut(std::shared_ptr<tcp::socket> socket, Slow& slow, Clock::time_point t0,
                         std::shared_ptr<bool> cut) {
  char sink[512];
  while (true) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink), kTuple);
    // Any error ends the read, including the one caused by slowClient closing the socket. After
    // giving up, slowClient sets the flag before it closes, so that case leaves below without
    // counting as a cut.
    if (ec) break;
  }
  if (*cut) co_return;  // the client gave up first
  *cut = true;
  auto elapsed = Clock::now() - t0;
  double seconds = std::chrono::duration<double>(Clock::now() - slow.start).count();
  ++slow.result.cut;
  // Judged from this client's own connect, whereas the first and last cut times are measured from
  // the start of the run.
  if (elapsed < slow.minCut) ++slow.result.cutEarly;
  // Zero stands for no cut yet.
  if (slow.result.firstCutSeconds == 0) slow.result.firstCutSeconds = seconds;
  slow.result.lastCutSeconds = seconds;
}

awaitable<void> slowClient(Slow& slow) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  auto [ec] = co_await socket->async_connect(slow.endpoint, kTuple);
  if (ec) {
    ++slow.result.connectFailed;
    co_return;
  }
  auto t0 = Clock::now();
  auto cut = std::make_shared<bool>(false);
  asio::co_spawn(executor, watchCut(socket, slow, t0, cut), asio::detached);
  for (std::size_t i = 0; !*cut; ++i) {
    if (Clock::now() - t0 > slow.giveUp) {
      *cut = true;
      ++slow.result.notCut;
      break;
    }
    // After the head come endless 'a' characters as the value of X-Dribble. The blank line is not
    // sent, so the request stays incomplete however long the client goes on.
    char byte = i < slow.head.size() ? slow.head[i] : 'a';
    auto [wec, n] = co_await asio::async_write(*socket, asio::buffer(&byte, 1), kTuple);
    // A failed write is not counted here; closing the socket ends the read in watchCut, which
    // records the cut.
    if (wec) break;
    co_await pause(slow.dribble);
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

}  // namespace

SlowResult runSlowClients(int port, const std::string& host, int n,
                          std::chrono::milliseconds dribble, std::chrono::milliseconds minCut,
                          std::chrono::milliseconds giveUp) {
  asio::io_context io;
  Slow slow{loopback(port), "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Dribble: ",
            dribble,        minCut,
            giveUp,         {},
            Clock::now()};
  for (int i = 0; i < n; ++i) asio::co_spawn(io, slowClient(slow), asio::detached);
  // The extra 30 s leave room for connecting and for the last pause, as giveUp is checked once per
  // byte and counts from the connect.
  io.run_for(giveUp + std::chrono::seconds(30));
  return slow.result;
}

namespace {

struct Aborts {
  tcp::endpoint endpoint;
  std::string host, path;
  std::size_t size = 0;
  int n = 0;
  AbortResult result;
  std::mt19937_64 random;
};

// Downloads up to a random point and hangs up. Each call adds to exactly one of failed, complete
// and aborted, unless the run ends first.
awaitable<void> abortOne(Aborts& a) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(a.endpoint, kTuple);
  if (ec) co_return void(++a.result.failed);
  bool ranged = a.random() % 10 == 0;
  // Any offset from 0 to size - 1, so size must not be 0.
  std::size_t from = ranged ? a.random() % a.size : 0;
  std::string request = "GET " + a.path + " HTTP/1.1\r\nHost: " + a.host +
                        "\r\nConnection: close\r\n" +
                        (ranged ? "Range: bytes=" + std::to_string(from) + "-\r\n" : "") + "\r\n";
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  std::size_t total = 200 + a.size - from;  // head plus body, about
  // Reaches up to 5% past the estimate so that some downloads run to the end. For size 1000000
  // without a range, total is 1000200 and stopAt lies between 0 and 1050209.
  std::size_t stopAt = a.random() % (total + total / 20);
  std::vector<char> sink(64 << 10);
  std::size_t got = 0;
  bool statusChecked = false;
  while (!wec && got < stopAt) {
    auto [rec, n] = co_await socket.async_read_some(
        asio::buffer(sink.data(), std::min(sink.size(), stopAt - got)), kTuple);
    // A stopAt under 12 leaves the status unchecked, and the download still counts as aborted.
    if (!statusChecked && n >= 12) {
      int status = parseStatusCode(std::string_view(sink.data(), n));
      if (status != 200 && status != 206) co_return void(++a.result.failed);
      statusChecked = true;
    }
    got += n;
    if (rec) break;
  }
  a.result.bytes += static_cast<long long>(got);
  ++(got >= total ? a.result.complete : a.result.aborted);
  // Must come before the close, whose behaviour it changes; the other half of the sockets close
  // the ordinary way.
  if (a.random() % 2 == 0) socket.set_option(asio::socket_base::linger(true, 0));  // a reset
  boost::system::error_code ignored;
  socket.close(ignored);
}

awaitable<void> abortWorker(Aborts& a) {
  // No co_await stands between the test and the increment, so the workers together issue no more
  // than n downloads, each worker one at a time.
  while (a.result.issued < a.n) {
    ++a.result.issued;
    co_await abortOne(a);
  }
}

}  // namespace

AbortResult runAbortedDownloads(int port, const std::string& host, const std::string& path,
                                std::size_t size, int n, int concurrency, unsigned seed) {
  asio::io_context io;
  // The seed fixes the sequence of random numbers, but the workers draw from it in the order their
  // I/O completes, so two runs can hand the same numbers to different downloads.
  Aborts a{loopback(port), host, path, size, n, {}, std::mt19937_64(seed)};
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, abortWorker(a), asio::detached);
  // Downloads cut off by the 300 s limit remain in issued without an outcome.
  io.run_for(std::chrono::seconds(300));
  return a.result;
}

}  // namespace vesnaro::stress
