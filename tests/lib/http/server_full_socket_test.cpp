// Responses that meet a full socket: a server socket with a small send buffer (accepted
// sockets take it from the listener) makes writes stop part way, inside the head, the buffered
// bytes or the file, and each response must still arrive whole and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/temp_file.hpp"
#include "tests/support/test_server.hpp"

namespace vesnaro::http::testing {
namespace {

using vesnaro::testing::pattern;
using vesnaro::testing::TempFile;

constexpr std::size_t kFileSize = 20000;
constexpr int kRequests = 80;

// Request i asks for a head padded by pad bytes, prefix buffered bytes, then length file bytes
// from offset. The system takes a write into a full socket in pieces of up to 64 KiB, so the
// pads straddle that size and the stops land in every part.
struct Shape {
  std::size_t pad, prefix, offset, length;
};

Shape shapeOf(int i) {
  auto n = static_cast<std::size_t>(i);
  return {48000 + (n * 2731) % 20000, (n * 577) % 3000, (n * 97) % 1000, 1 + (n * 4099) % 16000};
}

std::string expectedBody(const std::string& content, const Shape& shape) {
  return std::string(shape.prefix, 'p') + content.substr(shape.offset, shape.length);
}

struct FramingCase {
  const char* name;
  bool setsLength;  // else chunked
};

const FramingCase kFramings[] = {{"with_length", true}, {"chunked", false}};

class FullSocket : public ::testing::TestWithParam<FramingCase> {};

// A server whose connections can hold only a few kilobytes unsent.
class SmallBufferServer {
 public:
  explicit SmallBufferServer(HandlerPtr handler) : server_(std::move(handler), testOptions()) {
    vesnaro::testing::LoopbackListener listener = vesnaro::testing::listenLoopback();
    port_ = listener.port;
    int size = 16384;
    EXPECT_EQ(::setsockopt(listener.fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    thread_ =
        std::thread([this, fd = std::move(listener.fd), address = listener.address]() mutable {
          (void)server_.serve(net::Listener(std::move(fd), std::move(address)));
        });
  }
  ~SmallBufferServer() {
    (void)server_.close();
    thread_.join();
  }
  SmallBufferServer(const SmallBufferServer&) = delete;
  SmallBufferServer& operator=(const SmallBufferServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_P(FullSocket, EveryResponseArrivesWhole) {
  const std::string content = pattern(kFileSize);
  TempFile file(content);
  const bool setsLength = GetParam().setsLength;
  SmallBufferServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    Shape shape = shapeOf(std::atoi(request.path.c_str() + 1));
    writer.header().set("X-Pad", std::string(shape.pad, 'h'));
    if (setsLength) {
      writer.header().set("Content-Length", std::to_string(shape.prefix + shape.length));
    }
    if (shape.prefix > 0) (void)co_await writer.write(std::string(shape.prefix, 'p'));
    Status sent = co_await writer.writeFile(file.fd(), shape.offset, shape.length);
    EXPECT_TRUE(sent) << sent.error().message();
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.isOpen());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  ASSERT_TRUE(client.send(requests));
  for (int i = 0; i < kRequests; ++i) {
    Shape shape = shapeOf(i);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << "response " << i;
    EXPECT_EQ(response->field("X-Pad"), std::string(shape.pad, 'h')) << "response " << i;
    ASSERT_EQ(response->body, expectedBody(content, shape)) << "response " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(All, FullSocket, ::testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::http::testing
