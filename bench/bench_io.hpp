// Blocking loopback sockets, a monotonic clock, HTTP/1.1 response heads and argument
// parsing, shared by the benchmark programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] inline void failErrno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Returns -1 with errno set when the connection is refused or fails.
inline int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A hang guard, so that a server that stops answering ends the program instead of the run.
inline void setReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Enough file descriptors for thousands of sockets, up to what the hard limit allows.
inline rlim_t raiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ResponseHead {
  int status = 0;
  int64_t contentLength = -1;  // -1 when absent
  bool isChunked = false;
  bool isClosing = false;  // "Connection: close"
};

// Parses a complete head, the status line up to and including the blank line.
inline bool parseHead(std::string_view head, ResponseHead& out) {
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return false;
  out = ResponseHead{};
  out.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(pos + 2, end - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = lower(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(" \t"));
      if (name == "content-length") out.contentLength = std::atoll(value.c_str());
      if (name == "transfer-encoding") out.isChunked = value.find("chunked") != std::string::npos;
      if (name == "connection") out.isClosing = value.find("close") != std::string::npos;
    }
    pos = end;
  }
  return out.status > 0;
}

// One keep-alive connection read response by response: heads whole, bodies by count, so a
// body never sits in memory beyond one buffer.
class ResponseReader {
 public:
  ResponseReader(int fd, size_t bufferSize) : fd_(fd), buffer_(bufferSize) {}

  // False on end of stream, a receive error or a head that does not parse.
  bool readHead(ResponseHead& head) {
    std::string_view seen;
    while (true) {
      seen = std::string_view(buffer_.data() + begin_, end_ - begin_);
      size_t blank = seen.find("\r\n\r\n");
      if (blank != std::string_view::npos) {
        begin_ += blank + 4;
        return parseHead(seen.substr(0, blank + 4), head);
      }
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buffer_.size() || !fill()) return false;
    }
  }

  // Consumes up to limit body bytes; returns how many, 0 at end of stream, -1 on error.
  ssize_t readBody(size_t limit) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      ssize_t n = receive(buffer_.data(), std::min(limit, buffer_.size()));
      return n;
    }
    size_t n = std::min(limit, end_ - begin_);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  bool fill() {
    ssize_t n = receive(buffer_.data() + end_, buffer_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
  ssize_t receive(char* to, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, to, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // unread bytes are [begin_, end_)
  size_t end_ = 0;
};

// "--name value" pairs after the program name; a lone "--" ends them and the rest is kept.
struct Args {
  std::map<std::string, std::string> values;
  char** rest = nullptr;  // null-terminated, empty when absent

  Args(int argc, char** argv) {
    int i = 1;
    for (; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--") {
        ++i;
        break;
      }
      if (arg.substr(0, 2) != "--" || i + 1 >= argc) fail("bad argument: " + std::string(arg));
      values[std::string(arg.substr(2))] = argv[++i];
    }
    rest = argv + i;
  }
  std::string text(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    if (it != values.end()) return it->second;
    if (fallback.empty()) fail("missing --" + name);
    return fallback;
  }
  int64_t number(const std::string& name, int64_t fallback = -1) const {
    auto it = values.find(name);
    if (it != values.end()) return std::atoll(it->second.c_str());
    if (fallback < 0) fail("missing --" + name);
    return fallback;
  }
};

}  // namespace bench
