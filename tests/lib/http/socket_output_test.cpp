// SocketOutput over a local socket pair with small buffers, so that large sends stop part way
// and wait for the reader on the same loop.
#include "lib/http/socket_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lib/routes.hpp"
#include "lib/unique_fd.hpp"
#if VESNARO_LINUX_ROUTES
#include <sys/sendfile.h>
#endif

#include "tests/support/socket_pair.hpp"
#include "tests/support/temp_file.hpp"

namespace vesnaro::http::testing {
namespace {

using vesnaro::testing::joined;
using vesnaro::testing::pattern;
using vesnaro::testing::SocketPair;
using vesnaro::testing::TempFile;

constexpr int kSmallBuffer = 4096;

// Pieces that straddle one another's ends: a stop inside any of them shows as a shifted or
// repeated stretch.
TEST(SendAll, PartialWritesIntoAFullSocketArriveWholeAndInOrder) {
  const std::string content = pattern(400001);
  const std::array<std::string, 4> pieces = {content.substr(0, 150000), content.substr(150000, 1),
                                             content.substr(150001, 200000),
                                             content.substr(350001)};
  {
    SocketPair premise(SOCK_STREAM, kSmallBuffer);
    ssize_t n = ::send(premise.near().native_handle(), content.data(), content.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    ASSERT_LT(static_cast<std::size_t>(n), content.size()) << "the premise: the socket fills";
  }
  SocketPair pair(SOCK_STREAM, kSmallBuffer);
  Status sent = Error::make("not run");
  std::vector<std::string> arrived = pair.exchange([&]() -> Task<void> {
    std::array<iovec, 4> iov{};
    for (std::size_t i = 0; i < pieces.size(); ++i) iov[i] = toIovec(pieces[i]);
    SocketOutput output = pair.output();
    sent = co_await output.sendAll(iov.data(), static_cast<int>(iov.size()));
  }());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_GT(arrived.size(), 1u) << "the reader took it in more than one piece";
  EXPECT_TRUE(joined(arrived) == content) << joined(arrived).size() << " bytes arrived";
}

TEST(SendAll, ClosedPeerIsAWriteError) {
  SocketPair pair(SOCK_STREAM);
  pair.closeFar();
  Status sent;
  (void)pair.exchange([&]() -> Task<void> {
    SocketOutput output = pair.output();
    sent = co_await output.sendAll("lost");
  }());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "write: broken pipe");
}

// A file the way the writer sends one: what the socket takes now, then the rest.
Task<Status> sendFile(SocketOutput output, int fd, std::uint64_t offset, std::uint64_t length) {
  Result<SocketOutput::FileProgress> progress = output.sendFileNow(fd, offset, length);
  if (!progress) co_return progress.error();
  co_return co_await output.sendFileRest(fd, offset, length, *progress);
}

struct FileCase {
  const char* name;
  std::size_t fileSize;
  std::uint64_t offset, length;
  bool endsEarly;  // the file holds fewer than length bytes from offset
};

void PrintTo(const FileCase& row, std::ostream* out) { *out << row.name; }

const FileCase kFileCases[] = {
    {"whole_through_a_full_socket", 300000, 0, 300000, false},
    {"range_through_a_full_socket", 300000, 1000, 200000, false},
    {"small", 10, 2, 5, false},
    {"past_the_end", 10, 4, 20, true},
    {"offset_at_the_end", 10, 10, 1, true},
};

class SendFile : public ::testing::TestWithParam<FileCase> {};

// Linux's sendfile and, in the portable build, the copy that stands in for macOS's both stop
// where the file does and report it.
TEST_P(SendFile, SendsTheRangeOrReportsTheFileEndingFirst) {
  const FileCase& c = GetParam();
  const std::string content = pattern(c.fileSize);
  TempFile file(content);
  SocketPair pair(SOCK_STREAM, kSmallBuffer);
  Status sent = Error::make("not run");
  std::vector<std::string> arrived = pair.exchange([&]() -> Task<void> {
    sent = co_await sendFile(pair.output(), file.fd(), c.offset, c.length);
  }());
  std::string expected = content.substr(std::min<std::uint64_t>(c.offset, c.fileSize), c.length);
  EXPECT_TRUE(joined(arrived) == expected) << joined(arrived).size() << " bytes arrived";
  if (c.endsEarly) {
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(fileEndedEarly())) << sent.error().message();
  } else {
    EXPECT_TRUE(sent) << sent.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(All, SendFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if VESNARO_LINUX_ROUTES
// A process's environment under /proc reads like a file, but sendfile refuses it (EINVAL): the
// bytes then go by copy, from the offset asked.
TEST(SendFileEdge, DescriptorThatSendfileRefusesIsCopied) {
  UniqueFd environment(::open("/proc/self/environ", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(environment) << std::strerror(errno);
  std::string content;
  std::array<char, 4096> chunk;
  for (ssize_t n; (n = ::read(environment.get(), chunk.data(), chunk.size())) > 0;) {
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ASSERT_GT(content.size(), 2u);
  {
    SocketPair premise(SOCK_STREAM);
    off_t position = 0;
    ASSERT_EQ(::sendfile(premise.near().native_handle(), environment.get(), &position, 1), -1);
    ASSERT_EQ(errno, EINVAL) << "the premise";
  }
  SocketPair pair(SOCK_STREAM);
  Status sent = Error::make("not run");
  std::vector<std::string> arrived = pair.exchange([&]() -> Task<void> {
    sent = co_await sendFile(pair.output(), environment.get(), 1, content.size() - 1);
  }());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(joined(arrived) == content.substr(1)) << joined(arrived).size() << " bytes arrived";
}
#endif

}  // namespace
}  // namespace vesnaro::http::testing
