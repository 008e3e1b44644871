#include "lib/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace vesnaro {
namespace {

void onAlarm(int) {}

// A slow reader and a timer whose signal (no SA_RESTART) breaks into the writes: write(2)
// returns EINTR or a short count many times over, and every byte still arrives once, in order.
TEST(WriteAll, InterruptedAndShortWritesStillDeliverEverything) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
#ifdef F_SETPIPE_SZ
  (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);  // more writes cut short; the test holds without
#endif
  std::string text;
  for (int i = 0; text.size() < (std::size_t{1} << 20); ++i) text += std::to_string(i) + ",";
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  struct sigaction action{};
  action.sa_handler = &onAlarm;
  struct sigaction before{};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &before), 0);
  itimerval every{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  Status written = writeAll(ends[1], text);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}

TEST(WriteAll, FailuresAreTheSystemsErrors) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  Status unread = writeAll(ends[1], "report\n");
  ::sigaction(SIGPIPE, &before, nullptr);
  ::close(ends[1]);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().systemCode(), EPIPE);

  Status closed = writeAll(ends[1], "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().systemCode(), EBADF);
}

}  // namespace
}  // namespace vesnaro
