// noteRead over a local socket pair on one loop. Whether a read tried the socket when it began
// shows in what is still queued on the socket right after the call that began it.
#include "lib/http/socket_input.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesnaro::http::testing {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct ReadResult {
  error_code ec;
  std::string bytes;
};

class Pair {
 public:
  Pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    near_.assign(asio::ip::tcp::v4(), ends[0]);
    far_.assign(asio::ip::tcp::v4(), ends[1]);
    near_.non_blocking(true);
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(far_.native_handle(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
  }
  void closeFarSide() { ASSERT_EQ(::shutdown(far_.native_handle(), SHUT_WR), 0); }
  int queued() {
    int bytes = -1;
    EXPECT_EQ(::ioctl(near_.native_handle(), FIONREAD, &bytes), 0);
    return bytes;
  }
  // Begins a read of up to room bytes that calls noteRead as the engine does; its result is in
  // result once the loop has run it.
  void beginRead(std::size_t room, std::optional<ReadResult>& result) {
    result.reset();
    near_.async_read_some(asio::buffer(buffer_.data(), room),
                          [this, room, &result](error_code ec, std::size_t n) {
                            noteRead(near_, n, room);
                            result = ReadResult{ec, std::string(buffer_.data(), n)};
                          });
  }
  // Runs the loop until the reads begun have ended, or a second has passed.
  void run() {
    loop_.run_for(std::chrono::seconds(1));
    loop_.restart();
  }
  // One look at the sockets' readiness while no read is pending; poll() would skip it without
  // work outstanding.
  void pollSocketEvents() {
    {
      auto work = asio::make_work_guard(loop_);
      loop_.poll();
    }
    loop_.restart();
  }
  // Sends bytes and reads them whole with room to spare.
  std::string sendAndRead(std::string_view bytes) {
    send(bytes);
    std::optional<ReadResult> result;
    beginRead(kRoom, result);
    run();
    return result ? result->bytes : "(no read ended)";
  }

  static constexpr std::size_t kRoom = 64;

 private:
  asio::io_context loop_{1};
  Socket near_{loop_};
  Socket far_{loop_};
  std::array<char, kRoom> buffer_{};
};

TEST(NoteRead, AfterAShortReadTheNextReadWaitsForTheSocketAndStillGetsItsBytes) {
  Pair pair;
  ASSERT_EQ(pair.sendAndRead("a"), "a");  // the first asks for close reports
  ASSERT_EQ(pair.sendAndRead("b"), "b");

  std::optional<ReadResult> next;
  pair.send("c");
  pair.beginRead(Pair::kRoom, next);
  EXPECT_EQ(pair.queued(), marksDrainedReads() ? 1 : 0)
      << "whether the read tried the socket at once";
  pair.run();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, "c");
}

// A full read may have left bytes behind, and the next read must try for them at once: the event
// that announced them is gone.
TEST(NoteRead, AfterAFullReadTheNextReadTriesAtOnce) {
  Pair pair;
  ASSERT_EQ(pair.sendAndRead("a"), "a");
  ASSERT_EQ(pair.sendAndRead(std::string(100, 'x')), std::string(Pair::kRoom, 'x'));
  ASSERT_EQ(pair.queued(), 36);

  std::optional<ReadResult> next;
  pair.beginRead(Pair::kRoom, next);
  EXPECT_EQ(pair.queued(), 0);
  pair.run();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, std::string(36, 'x'));
}

// Bytes that come while no read is pending make the loop see the socket ready; the mark must not
// outlive that, or the next read would wait for readiness that was already announced.
TEST(NoteRead, BytesTheLoopSawBeforeTheNextReadBeganAreTakenAtOnce) {
  Pair pair;
  ASSERT_EQ(pair.sendAndRead("a"), "a");
  ASSERT_EQ(pair.sendAndRead("b"), "b");

  std::optional<ReadResult> next;
  pair.send("c");
  pair.pollSocketEvents();
  pair.beginRead(Pair::kRoom, next);
  EXPECT_EQ(pair.queued(), 0);
  pair.run();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, "c");
}

// The peer's close that came with the last bytes is still to read after them, and nothing more
// will announce it: the read after them must find the end instead of waiting for ever.
TEST(NoteRead, ThePeersCloseReachesTheReadAfterTheLastBytes) {
  struct Case {
    const char* name;
    int shortReadsBefore;  // 0: the close comes with the socket's first bytes
    bool closesWithTheBytes;
  };
  for (const Case c : {Case{"with_the_first_bytes", 0, true}, Case{"with_later_bytes", 2, true},
                       Case{"after_the_last_read", 2, false}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    for (int i = 0; i < c.shortReadsBefore; ++i) ASSERT_EQ(pair.sendAndRead("a"), "a");
    pair.send("z");
    if (c.closesWithTheBytes) pair.closeFarSide();
    std::optional<ReadResult> last, end;
    pair.beginRead(Pair::kRoom, last);
    pair.run();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->bytes, "z");
    if (!c.closesWithTheBytes) pair.closeFarSide();

    pair.beginRead(Pair::kRoom, end);
    pair.run();
    ASSERT_TRUE(end) << "the read after the last bytes never ended";
    EXPECT_EQ(end->ec, asio::error::eof);
  }
}

}  // namespace
}  // namespace vesnaro::http::testing
