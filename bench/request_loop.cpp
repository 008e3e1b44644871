// request_loop: a fixed number of GETs, one after another on one keep-alive connection, so a
// tracer on the server can divide its system-call counts by an exact request count.
//
//   request_loop --port P --path /assets/x --count N
// prints {"completed":N,"seconds":S,"bodyBytes":B}; exits 1 at the first failure.
#include <string>

#include "bench_io.hpp"

namespace {

void getOnce(bench::ResponseReader& reader, int fd, const std::string& request, int64_t& bytes) {
  if (!bench::writeAll(fd, request)) bench::failErrno("send");
  bench::ResponseHead head;
  if (!reader.readHead(head)) bench::fail("no response head");
  if (head.status != 200) bench::fail("status " + std::to_string(head.status));
  if (head.contentLength < 0) bench::fail("no Content-Length");
  for (int64_t left = head.contentLength; left > 0;) {
    ssize_t n = reader.readBody(static_cast<size_t>(left));
    if (n <= 0) bench::fail("body cut short");
    left -= n;
    bytes += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  auto port = static_cast<uint16_t>(args.number("port"));
  std::string path = args.text("path");
  int64_t count = args.number("count");
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: request_loop\r\n\r\n";

  int fd = bench::connectLoopback(port);
  if (fd < 0) bench::failErrno("connect");
  bench::setReceiveTimeout(fd, 10);
  bench::ResponseReader reader(fd, 64 * 1024);
  int64_t bytes = 0;
  int64_t start = bench::nowNs();
  for (int64_t i = 0; i < count; ++i) getOnce(reader, fd, request, bytes);
  double seconds = static_cast<double>(bench::nowNs() - start) / 1e9;
  std::printf("{\"completed\":%lld,\"seconds\":%.6f,\"bodyBytes\":%lld}\n",
              static_cast<long long>(count), seconds, static_cast<long long>(bytes));
  ::close(fd);
  return 0;
}
