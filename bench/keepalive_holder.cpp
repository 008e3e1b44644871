// keepalive_holder: opens N keep-alive connections on one epoll loop, asks for one small file on
// each, holds them all idle while it samples the server's resident size, then wakes them one at
// a time with a second request each and times those answers.
//
//   keepalive_holder --port P --pids PID[,PID...] --connections N --path /x --hold-seconds S
//                    [--touch-when-open PATH]
// prints one JSON object. The resident size is summed over the pids (every worker of a server
// that has several). PATH, when given, is created once every connection is idle, as a trigger
// for a heap census, and waited for to vanish before the wake-ups start. A wake-up's latency runs
// from the request's send to the last byte of its body, one connection at a time, in a shuffled
// order, so each answer comes from a connection that sat idle through the whole hold; a second
// request on the same connection right after it gives the latency of one that has just been busy.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_io.hpp"

namespace {

constexpr size_t kMaxPending = 256;  // connections connecting or awaiting their first answer
constexpr int64_t kOpenLimitNs = 60'000'000'000;
constexpr int64_t kTriggerLimitNs = 30'000'000'000;

enum class Phase { kConnecting, kAnswer, kIdle, kClosed };

struct Conn {
  int fd = -1;
  Phase phase = Phase::kConnecting;
  std::string in;  // the first answer's bytes so far
};

struct Counts {
  int64_t opened = 0;
  int64_t failed = 0;       // connect failures, wrong status, no Content-Length
  int64_t closedEarly = 0;  // ended by the server while idle
  int64_t idle = 0;         // answered once and now idle
};

int64_t readRssKb(const std::vector<int>& pids) {
  int64_t total = 0;
  for (int pid : pids) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int64_t kb = -1;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) kb = std::atoll(line.c_str() + 6);
    }
    if (kb < 0) return -1;
    total += kb;
  }
  return total;
}

// Length of a whole answer at the front of in (head and Content-Length body), or 0 while
// incomplete; -1 when it is not a 200 with a length.
int64_t answerLength(std::string_view in) {
  size_t blank = in.find("\r\n\r\n");
  if (blank == std::string_view::npos) return 0;
  bench::ResponseHead head;
  if (!bench::parseHead(in.substr(0, blank + 4), head) || head.status != 200 ||
      head.contentLength < 0 || head.isClosing) {
    return -1;
  }
  int64_t whole = static_cast<int64_t>(blank + 4) + head.contentLength;
  return static_cast<int64_t>(in.size()) >= whole ? whole : 0;
}

class Holder {
 public:
  Holder(uint16_t port, size_t count, std::string request)
      : port_(port), conns_(count), request_(std::move(request)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) bench::failErrno("epoll_create1");
  }

  void openMore() {
    while (opened_ < conns_.size() && pending_ < kMaxPending) startConnect(opened_++);
  }
  bool isOpeningDone() const { return opened_ == conns_.size() && pending_ == 0; }

  void poll(int timeoutMs) {
    epoll_event events[512];
    int n = ::epoll_wait(epoll_, events, 512, timeoutMs);
    if (n < 0 && errno != EINTR) bench::failErrno("epoll_wait");
    for (int i = 0; i < n; ++i) handle(conns_[events[i].data.u32]);
  }

  // Blocking from here on: the wake-ups go one connection at a time.
  void stopPolling() {
    for (Conn& c : conns_) {
      if (c.phase != Phase::kIdle) continue;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
      bench::setReceiveTimeout(c.fd, 10);
    }
  }

  void closeAll() {
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  }

  std::vector<Conn>& conns() { return conns_; }
  const std::string& request() const { return request_; }
  const Counts& counts() const { return counts_; }

 private:
  void startConnect(size_t index) {
    Conn& c = conns_[index];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) bench::failErrno("socket (raise the open-file limit)");
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr = bench::loopback(port_);
    ++counts_.opened;
    ++pending_;
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      return fail(c);
    }
    epoll_event ev{EPOLLOUT | EPOLLIN, {}};
    ev.data.u32 = static_cast<uint32_t>(index);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) bench::failErrno("epoll_ctl");
  }

  void handle(Conn& c) {
    if (c.phase == Phase::kConnecting) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0 || !bench::writeAll(c.fd, request_)) return fail(c);
      epoll_event ev{EPOLLIN, {}};
      ev.data.u32 = static_cast<uint32_t>(&c - conns_.data());
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      c.phase = Phase::kAnswer;
      return;
    }
    char buffer[16 * 1024];
    while (c.phase == Phase::kAnswer || c.phase == Phase::kIdle) {
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0 || c.phase == Phase::kIdle) return c.phase == Phase::kIdle ? endIdle(c) : fail(c);
      c.in.append(buffer, static_cast<size_t>(n));
      int64_t whole = answerLength(c.in);
      if (whole < 0 || (whole > 0 && static_cast<size_t>(whole) != c.in.size())) return fail(c);
      if (whole == 0) continue;
      std::string().swap(c.in);
      c.phase = Phase::kIdle;
      ++counts_.idle;
      --pending_;
    }
  }

  void fail(Conn& c) {
    ++counts_.failed;
    --pending_;
    close(c);
  }

  void endIdle(Conn& c) {
    ++counts_.closedEarly;
    --counts_.idle;
    close(c);
  }

  void close(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.phase = Phase::kClosed;
  }

  uint16_t port_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::string request_;
  size_t opened_ = 0;
  size_t pending_ = 0;
  Counts counts_;
};

// One request on an idle connection, timed to the last byte of the body; -1 on failure.
int64_t wakeOnce(int fd, const std::string& request) {
  bench::ResponseReader reader(fd, 16 * 1024);
  int64_t start = bench::nowNs();
  if (!bench::writeAll(fd, request)) return -1;
  bench::ResponseHead head;
  if (!reader.readHead(head) || head.status != 200 || head.contentLength < 0) return -1;
  for (int64_t left = head.contentLength; left > 0;) {
    ssize_t n = reader.readBody(static_cast<size_t>(left));
    if (n <= 0) return -1;
    left -= n;
  }
  return bench::nowNs() - start;
}

double percentileUs(std::vector<int64_t>& ns, double q) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
  return static_cast<double>(ns[i]) / 1e3;
}

void printSpread(const char* name, std::vector<int64_t>& ns) {
  std::printf("\"%s\":{\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f}", name, percentileUs(ns, 0.50),
              percentileUs(ns, 0.99), percentileUs(ns, 1.0));
}

std::vector<int> parsePids(const std::string& text) {
  std::vector<int> pids;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) pids.push_back(std::atoi(item.c_str()));
  return pids;
}

bool waitGone(const std::string& path) {
  for (int64_t start = bench::nowNs(); bench::nowNs() - start < kTriggerLimitNs;) {
    if (::access(path.c_str(), F_OK) != 0) return true;
    ::usleep(20'000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  auto port = static_cast<uint16_t>(args.number("port"));
  std::vector<int> pids = parsePids(args.text("pids"));
  auto count = static_cast<size_t>(args.number("connections"));
  std::string path = args.text("path");
  int64_t holdNs = args.number("hold-seconds") * 1'000'000'000;
  rlim_t limit = bench::raiseFileLimit();
  if (limit < count + 16) bench::fail("open-file limit too low: " + std::to_string(limit));
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: keepalive_holder\r\n\r\n";

  int64_t rssBeforeKb = readRssKb(pids);
  Holder holder(port, count, request);
  int64_t start = bench::nowNs();
  while (!holder.isOpeningDone() && bench::nowNs() - start < kOpenLimitNs) {
    holder.openMore();
    holder.poll(100);
  }
  int64_t allIdle = bench::nowNs();
  // Whatever the server does once a connection has gone quiet, it has done by the end of the
  // hold; the figure is taken then, with every connection still open.
  int64_t rssPeakKb = readRssKb(pids);
  while (bench::nowNs() - allIdle < holdNs) {
    holder.poll(50);
    rssPeakKb = std::max(rssPeakKb, readRssKb(pids));
  }
  holder.poll(0);
  int64_t rssIdleKb = readRssKb(pids);
  rssPeakKb = std::max(rssPeakKb, rssIdleKb);
  std::string touch = args.text("touch-when-open", "-");
  if (touch != "-") {
    std::fclose(std::fopen(touch.c_str(), "w"));
    if (!waitGone(touch)) bench::fail("the census trigger was not taken");
  }

  holder.stopPolling();
  std::vector<Conn*> order;
  for (Conn& c : holder.conns()) {
    if (c.phase == Phase::kIdle) order.push_back(&c);
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(20240));
  std::vector<int64_t> wakeNs;
  std::vector<int64_t> hotNs;
  int64_t wakeFailed = 0;
  int64_t wakeStart = bench::nowNs();
  for (Conn* c : order) {
    int64_t woken = wakeOnce(c->fd, holder.request());
    int64_t hot = woken < 0 ? -1 : wakeOnce(c->fd, holder.request());
    if (woken < 0 || hot < 0) {
      ++wakeFailed;
    } else {
      wakeNs.push_back(woken);
      hotNs.push_back(hot);
    }
  }
  double wakeSeconds = static_cast<double>(bench::nowNs() - wakeStart) / 1e9;
  int64_t rssAfterWakeKb = readRssKb(pids);
  holder.closeAll();

  const Counts& c = holder.counts();
  std::printf("{\"connections\":%zu,\"opened\":%lld,\"idle\":%lld,\"failed\":%lld,", count,
              static_cast<long long>(c.opened), static_cast<long long>(c.idle),
              static_cast<long long>(c.failed));
  std::printf("\"closedEarly\":%lld,\"openSeconds\":%.3f,\"holdSeconds\":%.3f,",
              static_cast<long long>(c.closedEarly), (allIdle - start) / 1e9, holdNs / 1e9);
  std::printf("\"rssBeforeKb\":%lld,\"rssIdleKb\":%lld,\"rssPeakKb\":%lld,\"rssAfterWakeKb\":%lld,",
              static_cast<long long>(rssBeforeKb), static_cast<long long>(rssIdleKb),
              static_cast<long long>(rssPeakKb), static_cast<long long>(rssAfterWakeKb));
  std::printf("\"woken\":%zu,\"wakeFailed\":%lld,\"wakeSeconds\":%.3f,", wakeNs.size(),
              static_cast<long long>(wakeFailed), wakeSeconds);
  printSpread("wakeUs", wakeNs);
  std::printf(",");
  printSpread("hotUs", hotNs);
  std::printf("}\n");
  return 0;
}
