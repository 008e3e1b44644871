// session_holder: opens N session streams at once on one epoll loop, holds them while they
// tick, records when each event arrives, and samples the server's resident size meanwhile.
//
//   session_holder --port P --pid SERVER_PID --streams N --hold-seconds S [--period-ms 2000]
//                  [--touch-when-open PATH]
// prints one JSON object; PATH, when given, is created once every stream is open, as a trigger
// for a heap census. Lateness of a heartbeat is how much later than one period after the
// previous event (the ready event, for the first) it arrived; schedule lateness is against
// ready + k periods, so it also shows drift. Arrival times are taken as each read returns.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench_io.hpp"

namespace {

constexpr size_t kMaxPending = 256;  // streams connecting or awaiting their ready event
// When this runs out, main goes on to the hold with whatever has opened by then; streams still
// pending stay in the epoll set and can become ready later.
constexpr int64_t kOpenLimitNs = 60'000'000'000;
// Both strings are compared with a whole event, its closing blank line removed, so an extra field
// or a stray carriage return makes it an unknown event.
constexpr std::string_view kReadyEvent = "data: vesnaro-session-ready";
constexpr std::string_view kHeartbeat = ": alive";

// A stream moves forward only, from kConnecting through kHead to kBody; kClosed can follow each of
// these and is final.
enum class Phase { kConnecting, kHead, kBody, kClosed };

struct Stream {
  int fd = -1;
  Phase phase = Phase::kConnecting;
  std::string in;          // received bytes not yet decoded
  std::string payload;     // decoded body bytes not yet split into events
  int64_t chunkLeft = -1;  // -1: a size line is next; 0: the CRLF after chunk data is next
  // Stays -1 until the ready event. The sign also tells whether the stream still holds a place in
  // pending_, which failStream and endStream rely on.
  int64_t readyNs = -1;
  std::vector<int64_t> beatsNs;
};

struct Counts {
  int64_t opened = 0;
  int64_t failed = 0;       // connect or head failures, wrong status, no chunked body
  int64_t closedEarly = 0;  // ended by the server or broken while held
  int64_t unknownEvents = 0;
  int64_t ready = 0;
};

// Gives -1 when the status file cannot be read or has no such line. atoll skips the blanks after
// the six-character label and stops at the unit, so "VmRSS:   5120 kB" yields 5120.
int64_t readRssKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

class Holder {
 public:
  // streams_ gets its full size here and must not be resized later: epoll carries indexes into it,
  // and handle recovers an index by pointer difference.
  Holder(uint16_t port, size_t streams) : port_(port), streams_(streams) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) bench::failErrno("epoll_create1");
    request_ = "GET /__vesnaro/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAccept: text/event-stream\r\n\r\n";
  }

  // A connect that fails at once gives its pending place back, so the loop simply goes on to the
  // next stream.
  void openMore() {
    while (opened_ < streams_.size() && pending_ < kMaxPending) startConnect(opened_++);
  }
  // Failed streams count as done too, since pending_ drops on a failure before the ready event as
  // well as on the event itself.
  bool isOpeningDone() const { return opened_ == streams_.size() && pending_ == 0; }

  // One epoll wait and its batch; returns how long the batch took to process.
  int64_t poll(int timeoutMs) {
    epoll_event events[512];
    int n = ::epoll_wait(epoll_, events, 512, timeoutMs);
    if (n < 0 && errno != EINTR) bench::failErrno("epoll_wait");
    // Taken after the wait, so the result covers processing alone. An interrupted wait leaves n at
    // -1 and the loop below does nothing; events beyond 512 are reported by the next wait.
    int64_t woke = bench::nowNs();
    for (int i = 0; i < n; ++i) handle(streams_[events[i].data.u32], events[i].events);
    return bench::nowNs() - woke;
  }

  void closeAll() {
    for (Stream& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
  }

  const std::vector<Stream>& streams() const { return streams_; }
  const Counts& counts() const { return counts_; }

 private:
  void startConnect(size_t index) {
    Stream& s = streams_[index];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) bench::failErrno("socket (raise the open-file limit)");
    sockaddr_in addr = bench::loopback(port_);
    // Both counters go up before connect, because failStream takes the pending place back.
    ++counts_.opened;
    ++pending_;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      return failStream(s);
    }
    // Writability signals that the non-blocking connect has finished, whether it succeeded or not;
    // handle tells which through SO_ERROR.
    epoll_event ev{EPOLLOUT | EPOLLIN, {}};
    ev.data.u32 = static_cast<uint32_t>(index);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev) != 0) bench::failErrno("epoll_ctl");
  }

  void handle(Stream& s, uint32_t events) {
    if (s.phase == Phase::kConnecting) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0 || !bench::writeAll(s.fd, request_)) return failStream(s);
      // Write interest is dropped once the request is sent. The set is level-triggered, so an idle
      // writable socket would otherwise end every wait at once. EPOLL_CTL_MOD replaces the user
      // data too, hence the index is set again.
      epoll_event ev{EPOLLIN, {}};
      ev.data.u32 = static_cast<uint32_t>(&s - streams_.data());
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
      s.phase = Phase::kHead;
      return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(s);
  }

  // Reads until the socket is drained. The clock is read right after each recv, before any
  // parsing, so decoding time does not add to that read's lateness; events completed by the same
  // read share one time.
  void receive(Stream& s) {
    char buffer[16 * 1024];
    while (s.phase != Phase::kClosed) {
      ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
      int64_t at = bench::nowNs();
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return endStream(s);
      s.in.append(buffer, static_cast<size_t>(n));
      // False means either an incomplete head or a failed stream. For the former, returning early
      // loses nothing, as epoll reports remaining bytes again.
      if (s.phase == Phase::kHead && !readHead(s)) return;
      if (s.phase == Phase::kBody) decode(s, at);
    }
  }

  bool readHead(Stream& s) {
    size_t blank = s.in.find("\r\n\r\n");
    if (blank == std::string::npos) return false;
    bench::ResponseHead head;
    if (!bench::parseHead(std::string_view(s.in).substr(0, blank + 4), head) ||
        head.status != 200 || !head.isChunked) {
      failStream(s);
      return false;
    }
    // Body bytes that came along with the head stay in s.in, and receive decodes them right away.
    s.in.erase(0, blank + 4);
    s.phase = Phase::kBody;
    return true;
  }

  // Chunked transfer coding, RFC 9112 section 7.1; chunk extensions are skipped.
  void decode(Stream& s, int64_t at) {
    // pos moves only past what has been fully used, so a partial size line or CRLF waits in s.in
    // for the next read. For "9\r\n: alive\n\n\r\n" it goes to 3 after the size line, 12 after the
    // data, where the event is split off, and 14 after the CRLF, with chunkLeft back at -1.
    size_t pos = 0;
    while (s.phase == Phase::kBody) {
      if (s.chunkLeft < 0) {
        size_t eol = s.in.find("\r\n", pos);
        if (eol == std::string::npos) break;
        int64_t size = std::strtoll(s.in.c_str() + pos, nullptr, 16);
        pos = eol + 2;
        // A zero size is the last chunk: the server has ended the stream.
        if (size == 0) return endStream(s);
        s.chunkLeft = size;
      } else if (s.chunkLeft > 0) {
        size_t take = std::min(static_cast<size_t>(s.chunkLeft), s.in.size() - pos);
        if (take == 0) break;
        s.payload.append(s.in, pos, take);
        pos += take;
        s.chunkLeft -= static_cast<int64_t>(take);
        if (s.chunkLeft == 0) splitEvents(s, at);
      } else {
        if (s.in.size() - pos < 2) break;
        pos += 2;
        s.chunkLeft = -1;
      }
    }
    s.in.erase(0, pos);
  }

  // Runs after each complete chunk. An event spread over several chunks stays in payload until its
  // blank line arrives, and takes the time of the read that completed it.
  void splitEvents(Stream& s, int64_t at) {
    for (size_t end; (end = s.payload.find("\n\n")) != std::string::npos;) {
      std::string_view event = std::string_view(s.payload).substr(0, end);
      // A second ready event, or a heartbeat before the first one, falls through to the unknown
      // count.
      if (event == kReadyEvent && s.readyNs < 0) {
        s.readyNs = at;
        ++counts_.ready;
        --pending_;
      } else if (event == kHeartbeat && s.readyNs >= 0) {
        s.beatsNs.push_back(at);
      } else {
        ++counts_.unknownEvents;
      }
      // event is a view into payload, so it must not be used after this erase.
      s.payload.erase(0, end + 2);
    }
  }

  void failStream(Stream& s) {
    ++counts_.failed;
    // A ready stream has already given its pending place back in splitEvents; a second decrement
    // would wrap the unsigned counter.
    if (s.readyNs < 0) --pending_;
    closeStream(s);
  }

  void endStream(Stream& s) {
    if (s.readyNs < 0) return failStream(s);
    ++counts_.closedEarly;
    closeStream(s);
  }

  // The closed phase is what stops the loops in receive and decode, and the -1 keeps closeAll from
  // closing the descriptor again.
  void closeStream(Stream& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.phase = Phase::kClosed;
  }

  uint16_t port_;
  int epoll_ = -1;
  std::string request_;
  std::vector<Stream> streams_;
  size_t opened_ = 0;
  size_t pending_ = 0;
  Counts counts_;
};

struct Spread {
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
};

// Takes a copy because it sorts. An empty input gives zeros.
Spread spreadOf(std::vector<int64_t> ns) {
  Spread out;
  if (ns.empty()) return out;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    // Rounds to the nearest rank: with 10 values, p50 gives index 5, and p99 and max both give 9.
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[i]) / 1e6;
  };
  out.p50 = at(0.50);
  out.p99 = at(0.99);
  out.max = at(1.0);
  return out;
}

struct Lateness {
  std::vector<int64_t> interval;  // per heartbeat, against the previous event
  std::vector<int64_t> schedule;  // per heartbeat, against ready + k periods
  int64_t missing = 0;            // due over a second before the end and never seen
};

// With a 2000 ms period, ready at 0 and beats at 2003 and 4005 ms, the intervals are 3 and 2 ms
// late, the schedule 3 and 5. Early beats give negative values.
Lateness latenessOf(const std::vector<Stream>& streams, int64_t periodNs, int64_t endNs) {
  Lateness out;
  for (const Stream& s : streams) {
    if (s.readyNs < 0) continue;
    int64_t previous = s.readyNs;
    for (size_t k = 0; k < s.beatsNs.size(); ++k) {
      out.interval.push_back(s.beatsNs[k] - previous - periodNs);
      out.schedule.push_back(s.beatsNs[k] - s.readyNs - static_cast<int64_t>(k + 1) * periodNs);
      previous = s.beatsNs[k];
    }
    // With ready at 0, a 2000 ms period and the end at 10500 ms, 9500 / 2000 makes 4 beats due. A
    // stream that closed early is still measured against the full hold, so its remaining beats
    // count as missing.
    int64_t due = (endNs - 1'000'000'000 - s.readyNs) / periodNs;
    out.missing += std::max<int64_t>(0, due - static_cast<int64_t>(s.beatsNs.size()));
  }
  return out;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void printSpread(const char* name, const Spread& s) {
  std::printf("\"%s\":{\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f},", name, s.p50, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  auto port = static_cast<uint16_t>(args.number("port"));
  auto pid = static_cast<int>(args.number("pid"));
  auto count = static_cast<size_t>(args.number("streams"));
  int64_t holdNs = args.number("hold-seconds") * 1'000'000'000;
  int64_t periodNs = args.number("period-ms", 2000) * 1'000'000;
  rlim_t limit = bench::raiseFileLimit();
  // The spare 16 leave room for the standard streams, the epoll descriptor and the files opened
  // along the way.
  if (limit < count + 16) bench::fail("open-file limit too low: " + std::to_string(limit));

  // The baseline has to be read before the first connection is made.
  int64_t rssBeforeKb = readRssKb(pid);
  Holder holder(port, count);
  int64_t start = bench::nowNs();
  int64_t maxBatchNs = 0;
  while (!holder.isOpeningDone() && bench::nowNs() - start < kOpenLimitNs) {
    holder.openMore();
    maxBatchNs = std::max(maxBatchNs, holder.poll(100));
  }
  int64_t allReady = bench::nowNs();
  int64_t rssOpenKb = readRssKb(pid);
  // The "-" stands for absent, since text() ends the program when the fallback is empty.
  std::string touch = args.text("touch-when-open", "-");
  if (touch != "-") std::fclose(std::fopen(touch.c_str(), "w"));
  int64_t rssPeakKb = rssOpenKb;
  int64_t nextSample = allReady;
  while (bench::nowNs() - allReady < holdNs) {
    maxBatchNs = std::max(maxBatchNs, holder.poll(50));
    if (bench::nowNs() >= nextSample) {
      rssPeakKb = std::max(rssPeakKb, readRssKb(pid));
      // Steps from the planned time and not from now, so a late sample does not shift the 250 ms
      // grid.
      nextSample += 250'000'000;
    }
  }
  // Fixed before the sockets are closed, so beats are due only up to the moment polling stopped.
  // closeAll leaves counts and arrival times in place for the report.
  int64_t end = bench::nowNs();
  rssPeakKb = std::max(rssPeakKb, readRssKb(pid));
  holder.closeAll();

  Lateness late = latenessOf(holder.streams(), periodNs, end);
  const Counts& c = holder.counts();
  std::printf("{\"streams\":%zu,\"opened\":%lld,\"ready\":%lld,\"failed\":%lld,", count,
              static_cast<long long>(c.opened), static_cast<long long>(c.ready),
              static_cast<long long>(c.failed));
  std::printf("\"closedEarly\":%lld,\"unknownEvents\":%lld,\"heartbeats\":%zu,\"missing\":%lld,",
              static_cast<long long>(c.closedEarly), static_cast<long long>(c.unknownEvents),
              late.interval.size(), static_cast<long long>(late.missing));
  std::printf("\"openSeconds\":%.3f,\"holdSeconds\":%.3f,", (allReady - start) / 1e9,
              (end - allReady) / 1e9);
  std::printf("\"rssBeforeKb\":%lld,\"rssOpenKb\":%lld,\"rssPeakKb\":%lld,",
              static_cast<long long>(rssBeforeKb), static_cast<long long>(rssOpenKb),
              static_cast<long long>(rssPeakKb));
  printSpread("latenessMs", spreadOf(late.interval));
  printSpread("scheduleLatenessMs", spreadOf(late.schedule));
  // These two describe this program itself: a long batch delays the reads of the streams handled
  // last in it, which shows up as lateness.
  std::printf("\"holderCpuSeconds\":%.3f,\"holderMaxBatchMs\":%.3f}\n", cpuSeconds(),
              maxBatchNs / 1e6);
  return 0;
}
