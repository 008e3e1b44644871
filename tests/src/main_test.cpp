#include "src/main.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vesnaro::launcher {
namespace {

struct RootCase {
  const char* name;
  const char* startPath;
  const char* startDirectory;  // nullptr: reading it failed at process start
  const char* root;            // nullptr when defaultRoot fails
  const char* failure;
};

const RootCase kRootCases[] = {
    {"absolute", "/Volumes/Data/Games/Work.app/Contents/MacOS/launcher", "/elsewhere",
     "/Volumes/Data/Games", nullptr},
    {"dot_slash_relative", "./Work.app/Contents/MacOS/launcher", "/Volumes/Data/Games",
     "/Volumes/Data/Games", nullptr},
    {"plain_relative", "Work.app/Contents/MacOS/launcher", "/Volumes/Data/Games",
     "/Volumes/Data/Games", nullptr},
    {"dot_slash_dropped_once", "././Work.app/Contents/MacOS/launcher", "/w", "/w", nullptr},
    {"parent_relative", "../bin/Work.app/Contents/MacOS/launcher", "/a/b", "/a/bin", nullptr},
    {"lexical_parent_steps", "/a/link/../b/Work.app/Contents/MacOS/launcher", "/w", "/a/b",
     nullptr},
    {"repeated_slashes", "/Games//Work.app/Contents//MacOS/launcher", "/w", "/Games", nullptr},
    {"fewer_than_four_above", "/opt/launcher", "/w", "/", nullptr},
    {"at_the_top", "/launcher", "/w", "/", nullptr},
    {"short_dot_slash_kept", "./", "/w/x/y/z", "/w", nullptr},
    {"absolute_ignores_directory_failure", "/g/Work.app/Contents/MacOS/launcher", nullptr, "/g",
     nullptr},
    {"empty", "", "/w", nullptr, "cannot find executable path"},
    {"empty_before_directory_failure", "", nullptr, nullptr, "cannot find executable path"},
    {"relative_needs_directory", "./Work.app/Contents/MacOS/launcher", nullptr, nullptr,
     "getwd: no such file or directory"},
};

class DefaultRoot : public testing::TestWithParam<RootCase> {};

TEST_P(DefaultRoot, FolderHoldingTheBundle) {
  const RootCase& c = GetParam();
  Error directoryFailure = Error::wrap("getwd", Error::fromErrno(ENOENT));
  Result<std::string> directory = c.startDirectory != nullptr
                                      ? Result<std::string>(std::string(c.startDirectory))
                                      : Result<std::string>(directoryFailure);
  Result<std::string> root = defaultRoot(c.startPath, directory);
  if (c.root != nullptr) {
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, c.root);
    return;
  }
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), c.failure);
  // The directory's failure comes through as it was, not a copy of its text.
  EXPECT_EQ(root.error().is(directoryFailure), c.startDirectory == nullptr && *c.startPath != 0);
}

INSTANTIATE_TEST_SUITE_P(All, DefaultRoot, testing::ValuesIn(kRootCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vesnaro::launcher
