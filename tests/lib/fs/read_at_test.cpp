#include "lib/fs/read_at.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>

#include "lib/unique_fd.hpp"
#include "tests/support/temp_file.hpp"

#if defined(__linux__)
#include <sys/syscall.h>

namespace {

// A regular file never reads short or gets interrupted, so this program's own pread does both
// while a test arms it; unarmed it is the system call.
struct PreadFaults {
  bool armed = false;
  std::size_t maxPerCall = 0;
  int interruptionsLeft = 0;
  int calls = 0;
};
PreadFaults preadFaults;

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (preadFaults.armed) {
    ++preadFaults.calls;
    if (preadFaults.interruptionsLeft > 0) {
      --preadFaults.interruptionsLeft;
      errno = EINTR;
      return -1;
    }
    count = std::min(count, preadFaults.maxPerCall);
  }
  return ::syscall(SYS_pread64, fd, buffer, count, offset);
}
#endif

namespace vesnaro::fs {
namespace {

using vesnaro::testing::pattern;
using vesnaro::testing::TempFile;

constexpr std::size_t kFileSize = 100;

struct ReadCase {
  const char* name;
  std::uint64_t offset;
  std::size_t length;
  std::size_t want;  // bytes read, from offset
};

void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.name; }

const ReadCase kReadCases[] = {
    {"whole_file", 0, kFileSize, kFileSize}, {"middle", 7, 50, 50},
    {"ends_at_the_end", 60, 40, 40},         {"past_the_end_is_short", 90, 20, 10},
    {"beyond_the_end_is_empty", 150, 20, 0}, {"nothing_asked", 10, 0, 0},
};

class ReadFullAt : public ::testing::TestWithParam<ReadCase> {
 protected:
  Result<std::size_t> readInto(std::string& out) {
    out.assign(GetParam().length, '\0');
    return readFullAt(file_.fd(), out.data(), GetParam().length, GetParam().offset);
  }

  std::string expected() const {
    return content_.substr(std::min<std::uint64_t>(GetParam().offset, kFileSize), GetParam().want);
  }

  const std::string content_ = pattern(kFileSize);
  TempFile file_{content_};
};

TEST_P(ReadFullAt, ReadsFromTheOffsetUntilLengthOrTheEnd) {
  std::string out;
  Result<std::size_t> read = readInto(out);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, GetParam().want);
  EXPECT_EQ(out.substr(0, *read), expected());
}

#if defined(__linux__)
// Three bytes a call after two interruptions: every piece lands where it belongs.
TEST_P(ReadFullAt, ShortAndInterruptedReadsAreContinued) {
  preadFaults = {.armed = true, .maxPerCall = 3, .interruptionsLeft = 2};
  std::string out;
  Result<std::size_t> read = readInto(out);
  PreadFaults seen = preadFaults;
  preadFaults = {};
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, GetParam().want);
  EXPECT_EQ(out.substr(0, *read), expected());
  // The interrupted calls, every piece, and the read that finds the end where the file ends
  // first; nothing asked makes no call.
  int pieces = static_cast<int>((GetParam().want + 2) / 3);
  bool endSeen = GetParam().want < GetParam().length;
  EXPECT_EQ(seen.calls, GetParam().length == 0 ? 0 : 2 + pieces + (endSeen ? 1 : 0));
}
#endif

INSTANTIATE_TEST_SUITE_P(All, ReadFullAt, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFullAtErrors, PipeCannotBeReadByOffset) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd in(ends[0]), out(ends[1]);
  ASSERT_EQ(::write(out.get(), "abc", 3), 3);
  char buffer[3];
  Result<std::size_t> read = readFullAt(in.get(), buffer, sizeof buffer, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().systemCode(), ESPIPE);
}

}  // namespace
}  // namespace vesnaro::fs
