/*
 * Checks that an error has an identity apart from its text: is() still finds it after wrapping,
 * joining or passing through a Result or Status, while two errors made from the same text stay
 * distinct. Errors from errno match by their number instead.
 */
#include "lib/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vesnaro {
namespace {

TEST(Error, WrapKeepsIdentityAndText) {
  Error inner = Error::fromErrno(EADDRINUSE);
  // Each wrap puts its text and a colon in front, so the outermost text comes first and the
  // system's description last.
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
  // A number without a description falls back to the number itself.
  EXPECT_EQ(describeErrno(99999), "errno 99999");
}

TEST(Result, HoldsValueOrTheErrorItself) {
  Result<int> value = 7;
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  Error boom = Error::make("boom");
  Result<int> failed = boom;
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(boom));
  Status failedStatus = failed.error();
  ASSERT_FALSE(failedStatus);
  EXPECT_TRUE(failedStatus.error().is(boom));  // carried, not copied by its text
  EXPECT_FALSE(failedStatus.error().is(Error::make("boom")));
}

}  // namespace
}  // namespace vesnaro
