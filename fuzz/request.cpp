// Raw bytes on a loopback connection through the server, the gate, the session stream and the
// file handler over the fixture work directory. Every 200 or 206 body is a file inside the work
// directory (or a part of one), the secret beside it never shows up in any byte sent, nothing
// hangs, and the same bytes sent in two writes get the same answers.
// Input: two bytes choosing the split point, then the bytes of the connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "fuzz/support.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/server.hpp"
#include "lib/net/listener.hpp"
#include "src/gate.hpp"
#include "src/server.hpp"
#include "src/session.hpp"

namespace {

using vesnaro::fuzz::fail;
using vesnaro::fuzz::fixture;
namespace http = boost::beast::http;

constexpr std::string_view kServiceAddress = "127.0.0.1:18760";  // what the gate compares with

int startServer() {
  auto files = vesnaro::launcher::fileHandler(fixture().root);
  if (!files) fail("fileHandler failed", files.error().message());
  vesnaro::Context service = vesnaro::Context::withCancel();
  service.cancel();  // a stream then sends its ready event and ends at its first wait
  auto chain = vesnaro::launcher::localHandler(std::string(kServiceAddress),
                                               vesnaro::launcher::sessionHandler(*files, service));
  auto listener = vesnaro::net::listenTcp("tcp4", "127.0.0.1:0");
  if (!listener) fail("listen failed", listener.error().message());
  std::string address = listener->localAddress();
  vesnaro::http::ServerOptions options;
  options.threads = 2;
  options.log = [](std::string_view) {};
  auto* server = new vesnaro::http::Server(chain, options);  // serves until the process ends
  std::thread([server, l = std::move(*listener)]() mutable {
    (void)server->serve(std::move(l));
  }).detach();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// Waits for a connect that a signal interrupted to finish; true once it has succeeded.
bool awaitConnected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof error;
  return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Sends all of bytes, going on after signals; false when the connection refuses them.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the parts, closes the sending side and returns all that comes back.
std::string exchange(int port, std::string_view first, std::string_view second) {
  vesnaro::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Hours of inputs can use up the client ports while the server's closes sit in TIME_WAIT;
  // that is the harness running dry, not a fault, so wait for ports to come back.
  int tries = 0;
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) {  // libFuzzer's timer signal; the connect goes on by itself
      if (!awaitConnected(fd.get())) fail("connect", "interrupted and never completed");
      break;
    }
    if (errno != EADDRNOTAVAIL || ++tries > 500) fail("connect", std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::string_view part : {first, second}) {
    if (!part.empty() && !sendAll(fd.get(), part)) break;
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    if (std::chrono::steady_clock::now() > until) fail("no end of the answer within 5 s", out);
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  linger reset{1, 0};  // no TIME_WAIT: two connections per input would use up the client ports
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return out;
}

// The methods of the requests in bytes, in order, as the engine's own parser reads them.
std::vector<std::string> methodsOf(std::string_view bytes) {
  std::vector<std::string> methods;
  vesnaro::http::RequestParser parser(1 << 20);
  vesnaro::http::Request request;
  while (!bytes.empty()) {
    parser.start(request);
    bytes.remove_prefix(parser.parseHead(bytes));
    if (!parser.headDone()) break;
    if (!parser.complete()) bytes.remove_prefix(parser.parseBody(bytes));
    if (!parser.complete()) break;
    methods.push_back(request.method);
  }
  return methods;
}

void checkBody(unsigned status, const http::response<http::string_body>& r) {
  const std::string& body = r.body();
  if (status == 200 && !body.empty() && !fixture().findByContent(body) &&
      body != vesnaro::launcher::kReadyEvent) {
    fail("a 200 body that is no file of the work directory", body);
  }
  if (status != 206 || r[http::field::content_type].starts_with("multipart/")) return;
  long long first = 0, last = 0, size = 0;
  std::string range(r[http::field::content_range]);
  if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &size) != 3) {
    fail("a 206 without a Content-Range", range);
  }
  for (const auto& file : fixture().files) {
    if (std::size_t(size) == file.content.size() &&
        file.content.substr(std::size_t(first), std::size_t(last - first + 1)) == body) {
      return;
    }
  }
  fail("a 206 body that is no part of a file of the work directory", range);
}

void checkAnswers(std::string_view out, const std::vector<std::string>& methods) {
  if (fixture().holdsSecret(out)) fail("secret bytes were sent", out);
  boost::beast::error_code ec;
  for (std::size_t i = 0; !out.empty(); ++i) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    bool isHead = i < methods.size() && methods[i] == "HEAD";
    parser.skip(isHead);
    parser.eager(true);
    std::size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
    if (ec == http::error::need_more) parser.put_eof(ec);
    if (ec || !parser.is_done()) return;  // a close-delimited reply or an interim answer
    out.remove_prefix(used);
    if (!isHead) checkBody(parser.get().result_int(), parser.get());
  }
}

std::string normalised(std::string out) {
  static const std::regex date("\r\nDate: [^\r]*");
  static const std::regex boundary("[0-9a-f]{60}");
  return std::regex_replace(std::regex_replace(out, date, ""), boundary, "B");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int port = startServer();
  if (size > 8192) return -1;
  std::size_t cut = vesnaro::fuzz::takeNumber(data, size, 2);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  cut = size == 0 ? 0 : cut % size;
  std::string whole = exchange(port, bytes, {});
  checkAnswers(whole, methodsOf(bytes));
  std::string split = exchange(port, bytes.substr(0, cut), bytes.substr(cut));
  if (normalised(whole) != normalised(split)) {
    fail("two writes answered unlike one",
         normalised(whole) + "\n=== split ===\n" + normalised(split));
  }
  return 0;
}
