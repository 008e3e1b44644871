// download: K clients fetch one large file over and over on keep-alive connections for a fixed
// time, each reading with a 1 MiB buffer as a browser's network stack would; wrk reads 8 KiB at
// a time and would measure itself instead of the server.
//
//   download --port P --path /assets/big.bin --clients K --seconds S
// prints {"clients":K,"seconds":S,"bodyBytes":B,"downloads":D,"mbPerSecond":M}; bytes of a
// download cut off by the end of the window count, since they were transferred inside it.
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "bench_io.hpp"

namespace {

struct ClientResult {
  int64_t bytes = 0;
  int64_t downloads = 0;
};

// Reads one body; stops early at the deadline. False when the body ended before it did.
bool readBody(bench::ResponseReader& reader, int64_t length, int64_t deadline, int64_t& bytes) {
  for (int64_t left = length; left > 0;) {
    ssize_t n = reader.readBody(static_cast<size_t>(left));
    if (n <= 0) bench::fail("body cut short");
    left -= n;
    bytes += n;
    if (bench::nowNs() >= deadline) return false;
  }
  return true;
}

struct Window {
  int64_t seconds;
  int64_t start = 0;  // set once every client is connected, before any is released
  int64_t deadline = 0;
};

// The barrier's completion: opens the window once every client is connected.
struct OpenWindow {
  Window* window;
  void operator()() noexcept {
    window->start = bench::nowNs();
    window->deadline = window->start + window->seconds * 1'000'000'000;
  }
};

void runClient(uint16_t port, const std::string& request, std::barrier<OpenWindow>& ready,
               const Window& window, ClientResult& out) {
  int fd = bench::connectLoopback(port);
  if (fd < 0) bench::failErrno("connect");
  bench::setReceiveTimeout(fd, 30);
  bench::ResponseReader reader(fd, 1 << 20);
  ready.arrive_and_wait();
  int64_t end = window.deadline;
  while (bench::nowNs() < end) {
    if (!bench::writeAll(fd, request)) bench::failErrno("send");
    bench::ResponseHead head;
    if (!reader.readHead(head)) bench::fail("no response head");
    if (head.status != 200) bench::fail("status " + std::to_string(head.status));
    if (head.contentLength <= 0) bench::fail("no Content-Length");
    if (!readBody(reader, head.contentLength, end, out.bytes)) break;
    ++out.downloads;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  auto port = static_cast<uint16_t>(args.number("port"));
  std::string path = args.text("path");
  auto clients = static_cast<int>(args.number("clients"));
  Window window{args.number("seconds")};
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: download\r\n\r\n";

  std::barrier<OpenWindow> ready(clients + 1, OpenWindow{&window});
  std::vector<ClientResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(runClient, port, std::cref(request), std::ref(ready), std::cref(window),
                         std::ref(results[static_cast<size_t>(i)]));
  }
  ready.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  double elapsed = static_cast<double>(bench::nowNs() - window.start) / 1e9;

  ClientResult total;
  for (const ClientResult& r : results) {
    total.bytes += r.bytes;
    total.downloads += r.downloads;
  }
  std::printf(
      "{\"clients\":%d,\"seconds\":%.6f,\"bodyBytes\":%lld,\"downloads\":%lld,"
      "\"mbPerSecond\":%.1f}\n",
      clients, elapsed, static_cast<long long>(total.bytes),
      static_cast<long long>(total.downloads), static_cast<double>(total.bytes) / 1e6 / elapsed);
  return 0;
}
