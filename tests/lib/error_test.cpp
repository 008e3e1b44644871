#include "lib/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vesnaro {
namespace {

TEST(Error, WrapKeepsIdentityAndText) {
  Error inner = Error::fromErrno(EADDRINUSE);
  Error outer =
      Error::wrap("127.0.0.1:18760", Error::wrap("listen tcp4 127.0.0.1:18760: bind", inner));
  EXPECT_EQ(outer.message(),
            "127.0.0.1:18760: listen tcp4 127.0.0.1:18760: bind: address already in use");
  EXPECT_TRUE(outer.is(inner));
  EXPECT_TRUE(outer.is(Error::fromErrno(EADDRINUSE)));
  EXPECT_FALSE(outer.is(Error::fromErrno(EMFILE)));
  EXPECT_EQ(outer.systemCode(), EADDRINUSE);
}

TEST(Error, JoinSeparatesByOneLineFeed) {
  Error a = Error::make("a");
  Error b = Error::make("b");
  Error joined = Error::join({a, b});
  EXPECT_EQ(joined.message(), "a\nb");
  EXPECT_TRUE(joined.is(a));
  EXPECT_TRUE(joined.is(b));
  EXPECT_FALSE(joined.is(Error::make("a")));  // same text, other identity
}

TEST(Error, SystemDescriptions) {
  EXPECT_EQ(describeErrno(EADDRINUSE), "address already in use");
  EXPECT_EQ(describeErrno(EMFILE), "too many open files");
  EXPECT_EQ(describeErrno(ENOENT), "no such file or directory");
  EXPECT_EQ(describeErrno(99999), "errno 99999");
}

TEST(Result, HoldsValueOrError) {
  Result<int> value = 7;
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  Result<int> failed = Error::make("boom");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  Status fine;
  EXPECT_TRUE(fine.ok());
}

}  // namespace
}  // namespace vesnaro
