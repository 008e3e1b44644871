/*
 * Sends one HTTP GET over a new IPv4 connection and reports just the status code of the answer.
 * getStatus turns the limit into a single deadline on the steady clock and hands it through dial,
 * sendAll and readHead, so time spent in one phase is missing from the next. Each phase tries its
 * socket call first and goes to waitReady when the call would block. Errors gain context on their
 * way out: the step, then the address when dialling, then the URL.
 */
#include "client.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "../context.hpp"
#include "../unique_fd.hpp"
#include "socket.hpp"

namespace vesnaro::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// macOS's SDKs define MSG_NOSIGNAL too; there the socket also carries SO_NOSIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

struct Target {
  sockaddr_in address{};
  std::string authority;  // "A.B.C.D:PORT" as written in the URL
  std::string path;       // with the query; "/" when the URL has none
};

std::optional<Target> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  Target target;
  target.authority = std::string(rest.substr(0, slash));
  target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::optional<sockaddr_in> address = parseIpv4Address(target.authority);
  if (!address || address->sin_port == 0) return std::nullopt;  // port 0 reaches nobody
  target.address = *address;
  return target;
}

Error timeoutWhile(std::string_view phase) {
  return Error::withText(fmt::format("client timeout exceeded while {}", phase),
                         deadlineExceeded());
}

// True when fd is ready for events, false when the deadline came first.
Result<bool> waitReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Rounded up, so that 0.4 ms left still waits 1 ms; rounding down would give 0 and report a
    // timeout too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{};
    entry.fd = fd;
    entry.events = events;
    int n = pollSockets(&entry, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    // A result of 0 or an interrupted poll goes round again, where the time left is worked out
    // afresh and decides. Read at once, before another call can replace the code.
    int code = lastSocketError();
    if (n < 0 && code != EINTR) return Error::wrap("poll", Error::fromErrno(code));
  }
}

Result<UniqueSocket> openSocket() {
  Result<UniqueSocket> fd = openStreamSocket();
#ifdef __APPLE__
  // Set before anything is sent, so that writing to a connection closed by the peer returns an
  // error instead of raising SIGPIPE, which ends the process by default.
  int on = 1;
  if (fd && ::setsockopt(fd->get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return Error::wrap("setsockopt", Error::fromErrno(errno));
  }
#endif
  return fd;
}

Result<UniqueSocket> dial(const Target& target, Clock::time_point deadline) {
  std::string context = fmt::format("dial tcp4 {}", target.authority);
  Result<UniqueSocket> fd = openSocket();
  if (!fd) return Error::wrap(context, fd.error());
  const auto* sa = reinterpret_cast<const sockaddr*>(&target.address);
  if (::connect(fd->get(), sa, sizeof target.address) == 0) return fd;
  int started = lastSocketError();
  // An interrupted connect carries on in the background, so it is waited for like one in progress;
  // calling connect again would not restart it.
  if (started != EINPROGRESS && started != EINTR && !isWouldBlock(started)) {
    return Error::wrap(context, Error::wrap("connect", Error::fromErrno(started)));
  }
  Result<bool> ready = waitReady(fd->get(), POLLOUT, deadline);
  if (!ready) return Error::wrap(context, ready.error());
  if (!*ready) return timeoutWhile("connecting");
  // A socket becomes writable when the connect fails, too; SO_ERROR tells a refused connection
  // from an established one.
  int code = 0;
  socklen_t length = sizeof code;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0) {
    code = lastSocketError();
  }
  if (code != 0) return Error::wrap(context, Error::wrap("connect", Error::fromErrno(code)));
  return fd;
}

Status sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n >= 0) {
      // send may take only part of the bytes; the rest goes out on the next pass.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int code = lastSocketError();
    if (code == EINTR) continue;
    if (!isWouldBlock(code)) return Error::wrap("write", Error::fromErrno(code));
    Result<bool> ready = waitReady(fd, POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return timeoutWhile("sending the request");
  }
  return {};
}

// Everything received up to and including the blank line that ends the head.
Result<std::string> readHead(int fd, Clock::time_point deadline) {
  std::string received;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      // The blank line may be split between two reads, so the search steps back three bytes. With
      // 100 bytes held that end in "\r\n\r", it starts at 97 and finds the end once "\n" arrives.
      // Searching from 0 each time would scan the whole head again for every read.
      std::size_t from = received.size() < 3 ? 0 : received.size() - 3;
      received.append(buffer, static_cast<std::size_t>(n));
      if (std::size_t end = received.find("\r\n\r\n", from); end != std::string::npos) {
        // Cuts off body bytes that came in the same read.
        return received.substr(0, end + 4);
      }
      // Checked after the search, so a head whose end arrives in the read that crosses the limit
      // is still accepted.
      if (received.size() > kMaxHeadBytes) return Error::make("response header too long");
      continue;
    }
    if (n == 0) return Error::make("connection closed before the response header ended");
    int code = lastSocketError();
    if (code == EINTR) continue;
    if (!isWouldBlock(code)) return Error::wrap("read", Error::fromErrno(code));
    Result<bool> ready = waitReady(fd, POLLIN, deadline);
    if (!ready) return ready.error();
    if (!*ready) return timeoutWhile("awaiting headers");
  }
}

// "HTTP/1.x NNN reason": RFC 9112 section 4.
Result<int> parseStatusLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  // The size test comes first and keeps the indexes below in range. Exactly 12 characters, as in
  // "HTTP/1.1 200", is a line without a reason; a longer one needs a space after the code.
  bool shaped = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[7] >= '0' &&
                line[7] <= '9' && line[8] == ' ' && (line.size() == 12 || line[12] == ' ');
  int code = 0;
  if (shaped) {
    // from_chars stops at the first non-digit and accepts a minus sign. Comparing end rejects
    // "20x", and the test of the first digit rejects "-12" and "099", which leaves 100 to 999.
    auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, code);
    shaped = ec == std::errc() && end == line.data() + 12 && line[9] >= '1' && line[9] <= '9';
  }
  if (!shaped) return Error::make(fmt::format("malformed HTTP status line \"{}\"", line));
  return code;
}

Result<int> fetchStatus(const Target& target, std::string_view userAgent,
                        Clock::time_point deadline) {
  Result<UniqueSocket> fd = dial(target, deadline);
  if (!fd) return fd.error();
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", target.path, target.authority);
  if (!userAgent.empty()) request += fmt::format("User-Agent: {}\r\n", userAgent);
  // Announces that no second request follows on this connection; the empty line ends the request,
  // which has no body.
  request += "Connection: close\r\n\r\n";
  if (Status sent = sendAll(fd->get(), request, deadline); !sent) return sent.error();
  Result<std::string> head = readHead(fd->get(), deadline);
  if (!head) return head.error();
  return parseStatusLine(*head);
}

}  // namespace

Result<int> getStatus(std::string_view url, std::chrono::milliseconds limit,
                      std::string_view userAgent) {
  std::string context = fmt::format("Get \"{}\"", url);
  std::optional<Target> target = parseUrl(url);
  if (!target) {
    return Error::make(fmt::format("{}: not an http://A.B.C.D:PORT/ address", context));
  }
  Result<int> status = fetchStatus(*target, userAgent, Clock::now() + limit);
  if (!status) return Error::wrap(context, status.error());
  return status;
}

}  // namespace vesnaro::net
