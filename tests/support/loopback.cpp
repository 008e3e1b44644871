/*
 * Opens loopback sockets for tests and reads from them under time limits. All reading goes through
 * fill(), which waits for data and appends it to pending_; the read methods take bytes from the
 * front and leave the rest for the next call, so different reads can follow each other on one
 * connection. Once closed_ is set fill() reads no more, but bytes already in pending_ can still be
 * taken. The platforms differ only in how a socket is made and in two constants.
 */
#include "tests/support/loopback.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/net/socket.hpp"
#ifndef _WIN32
#include "tests/support/os.hpp"
#endif

namespace vesnaro::testing {

namespace {

#ifdef _WIN32
// Windows has no SIGPIPE, so there is no signal to suppress.
constexpr int kSendFlags = 0;
constexpr int kShutdownWrite = SD_SEND;

// The library's socket (Winsock started, never inherited), blocking unless asked otherwise.
UniqueSocket openStreamSocket(bool nonBlocking = false) {
  Result<UniqueSocket> fd = net::openStreamSocket();
  if (!fd) return UniqueSocket();
  u_long on = nonBlocking ? 1 : 0;
  ::ioctlsocket(static_cast<SOCKET>(fd->get()), FIONBIO, &on);
  // The explicit move is needed: *fd is part of a local, not the local itself, so it would not be
  // moved implicitly.
  return std::move(*fd);
}
#else
// Without this flag, sending to a peer that has closed would raise SIGPIPE and by default end the
// whole test program; with it send fails with EPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutdownWrite = SHUT_WR;
#endif

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Never negative, because poll(2) takes a negative timeout as no limit. A passed deadline gives 0,
// a check without waiting; so does 0.9 ms left, as the cast truncates.
int remainingMs(LoopbackClient::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                    LoopbackClient::Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LoopbackListener listenLoopback() {
  UniqueSocket fd = openStreamSocket(true);
  // Port 0 asks the system for a free port; getsockname below then overwrites address with the one
  // chosen.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // ADD_FAILURE records the failure but does not stop the test, so the caller still receives a
    // listener, with an empty fd and port 0.
    ADD_FAILURE() << "loopback listen: " << describeErrno(net::lastSocketError());
    return {UniqueSocket(), 0, ""};
  }
  std::uint16_t port = ntohs(address.sin_port);
  return {std::move(fd), port, "127.0.0.1:" + std::to_string(port)};
}

std::optional<std::string> WireResponse::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

bool parseResponseHead(std::string_view head, WireResponse& out) {
  out.head = std::string(head);
  std::size_t end = head.find("\r\n");
  std::string_view statusLine = head.substr(0, end);
  // The shortest accepted line is 12 characters, as in "HTTP/1.1 200": nine up to the space, then
  // the three status digits read below.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/") return false;
  out.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  // end marks the end of the line just handled. The head has no closing line break, so npos means
  // that was the last one. An empty line has no colon and would fail the parse, which is why
  // callers cut the head before it.
  while (end != std::string_view::npos) {
    head.remove_prefix(end + 2);
    end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

LoopbackClient::LoopbackClient(std::uint16_t port) : fd_(openStreamSocket()) {
  sockaddr_in address = loopbackAddress(port);
  if (fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Dropping the socket is how a failed connect shows: isOpen() turns false.
    fd_.reset();
  }
}

// One send may accept only part of the data: if 600 of 1000 bytes go, the loop continues with the
// other 400. An interrupted call is repeated.
bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), kSendFlags);
    if (n < 0 && net::lastSocketError() == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackClient::shutdownWrite() { ::shutdown(fd_.get(), kShutdownWrite); }

bool LoopbackClient::fill(Clock::time_point deadline) {
  if (closed_ || !fd_) return false;
  pollfd waiting{};
  waiting.fd = fd_.get();
  waiting.events = POLLIN;
  int ready = net::pollSockets(&waiting, 1, remainingMs(deadline));
  // Running out of time leaves closed_ false, so a later call with a new deadline can continue on
  // the same connection.
  if (ready <= 0) return false;
  char buffer[16 * 1024];
  ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  // 0 is the end of the stream; an error such as a reset is recorded as closed too.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string LoopbackClient::readUntilClose(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (fill(deadline)) {
  }
  // Empties pending_ as it returns it, so no later read hands out the same bytes again.
  return std::exchange(pending_, {});
}

std::string LoopbackClient::readBytes(std::size_t n, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (pending_.size() < n && fill(deadline)) {
  }
  // May be short: if 4 of 10 bytes came before the deadline or close, those 4 are returned.
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

std::uint64_t LoopbackClient::readInto(std::uint64_t n, std::chrono::milliseconds stallLimit,
                                       const std::function<void(std::string_view)>& sink) {
  std::uint64_t done = 0;
  while (done < n) {
    // Buffered bytes are used up first, and each wait gets a new deadline, so stallLimit bounds a
    // silence and not the whole transfer.
    if (pending_.empty() && !fill(Clock::now() + stallLimit)) break;
    // The minimum is taken in 64 bits before narrowing, so a large n is not truncated. With 10
    // bytes wanted and 16 buffered, 10 are taken and 6 stay.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, pending_.size()));
    // The view points into pending_ and is invalid after the erase below, so sink must copy what
    // it wants to keep.
    sink(std::string_view(pending_).substr(0, take));
    pending_.erase(0, take);
    done += take;
  }
  return done;
}

bool LoopbackClient::waitForClose(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  // Data that arrives meanwhile stays in pending_ for later reads.
  while (fill(deadline)) {
  }
  return closed_;
}

// The line break is removed but not returned. On failure a partial line stays in pending_.
std::optional<std::string> LoopbackClient::takeLine(Clock::time_point deadline) {
  std::size_t end;
  while ((end = pending_.find("\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 2);
  return line;
}

// All or nothing, unlike readBytes: with fewer than n bytes it returns nullopt and takes none.
std::optional<std::string> LoopbackClient::takeBytes(std::size_t n, Clock::time_point deadline) {
  while (pending_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::optional<WireResponse> LoopbackClient::readResponse(bool withoutBody,
                                                         std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  WireResponse response;
  if (!parseResponseHead(std::string_view(pending_).substr(0, end), response)) return std::nullopt;
  pending_.erase(0, end + 4);
  // A response to HEAD may give a Content-Length with no body behind it; waiting for those bytes
  // would run into the deadline.
  if (withoutBody) return response;
  if (auto length = response.field("Content-Length")) {
    auto body = takeBytes(std::stoull(*length), deadline);
    if (!body) return std::nullopt;
    response.body = response.rawBody = *body;
    return response;
  }
  if (response.field("Transfer-Encoding")) {
    while (true) {
      auto sizeLine = takeLine(deadline);
      if (!sizeLine) return std::nullopt;
      // Sizes are hexadecimal: "400" is 1024. Parsing stops at the first other character, so an
      // extension after ";" is ignored.
      std::size_t size = std::stoul(*sizeLine, nullptr, 16);
      response.chunkSizes.push_back(size);
      // The two extra bytes are the line break after the data. For the final chunk of size 0 they
      // are the empty line that ends the body.
      auto data = takeBytes(size + 2, deadline);
      if (!data) return std::nullopt;
      response.rawBody += *sizeLine + "\r\n" + *data;
      response.body += data->substr(0, size);
      if (size == 0) return response;
    }
  }
  // With neither header the body ends only where the connection does.
  response.body = response.rawBody = readUntilClose(wait);
  return response;
}

}  // namespace vesnaro::testing
