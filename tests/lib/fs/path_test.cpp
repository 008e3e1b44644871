/*
 * Pins the path functions as work on text alone: no test creates a file, and each expected result
 * follows from the characters of the input. Tables pair inputs with exact results for cleaning,
 * taking the parent and joining, and a short loop checks that climbing ends at the root.
 */
#include "lib/fs/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesnaro::fs {
namespace {

struct TextCase {
  const char* name;
  const char* input;
  const char* want;
};

std::string rowName(const testing::TestParamInfo<TextCase>& info) { return info.param.name; }

// A ".." removes the name before it, and where none is left it stays in a relative path but
// vanishes after the root. In "a/../../b" the first ".." cancels a and the second stays, giving
// "../b"; "/../a" gives "/a".
const TextCase kCleanCases[] = {
    {"empty", "", "."},
    {"dot", ".", "."},
    {"root", "/", "/"},
    {"root_runs", "///", "/"},
    {"plain", "a/b", "a/b"},
    {"slash_runs", "a//b///c", "a/b/c"},
    {"trailing_slash", "a/b/", "a/b"},
    {"dot_elements", "./a/./b/.", "a/b"},
    {"dotdot_removes", "a/b/../c", "a/c"},
    {"dotdot_to_nothing", "a/..", "."},
    {"leading_dotdot_kept", "../a", "../a"},
    {"dotdot_after_dotdot", "../../a/..", "../.."},
    {"dotdot_beyond_relative", "a/../../b", "../b"},
    {"dotdot_after_root", "/../a", "/a"},
    {"dotdots_after_root", "/../../..", "/"},
    {"absolute_mix", "/a/./b/../../c/", "/c"},
    {"dots_in_names", "/a/..b/.c/...", "/a/..b/.c/..."},
};
class CleanPath : public testing::TestWithParam<TextCase> {};
TEST_P(CleanPath, GivesLexicalForm) { EXPECT_EQ(cleanPath(GetParam().input), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(All, CleanPath, testing::ValuesIn(kCleanCases), rowName);

// The parent is what stands before the last slash, so a trailing slash counts as an empty last
// element: "/a/b/" gives "/a/b", not "/a". A final ".." is dropped like any name, not applied.
const TextCase kParentCases[] = {
    {"no_slash", "file", "."},
    {"root", "/", "/"},
    {"top_entry", "/a", "/"},
    {"nested", "/a/b/c", "/a/b"},
    {"trailing_slash", "/a/b/", "/a/b"},
    {"relative", "a/b", "a"},
    {"dotdot_tail", "/a/b/..", "/a/b"},
};
class ParentDir : public testing::TestWithParam<TextCase> {};
TEST_P(ParentDir, DropsLastElement) { EXPECT_EQ(parentDir(GetParam().input), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(All, ParentDir, testing::ValuesIn(kParentCases), rowName);

TEST(ParentDir, RepeatedStopsAtRoot) {
  std::string path = "/Users/me/Game/Play.app/Contents/MacOS/launcher";
  // Four steps drop launcher, MacOS, Contents and Play.app.
  for (int i = 0; i < 4; ++i) path = parentDir(path);
  EXPECT_EQ(path, "/Users/me/Game");
  // Three steps reach the root; the other two show that its parent is itself.
  for (int i = 0; i < 5; ++i) path = parentDir(path);
  EXPECT_EQ(path, "/");
}

struct JoinCase {
  const char* name;
  const char* a;
  const char* b;
  const char* want;
};
// An empty side adds no slash, so "" with "a/b/" stays relative. Two empty sides give "", unlike
// cleanPath, which turns an empty text into ".".
const JoinCase kJoinCases[] = {
    {"both", "/work", "index.html", "/work/index.html"},
    {"cleans", "/work/", "./assets//a.png", "/work/assets/a.png"},
    {"climbs", "/work/sub", "../x", "/work/x"},
    {"empty_first", "", "a/b/", "a/b"},
    {"empty_second", "a/./b", "", "a/b"},
    {"both_empty", "", "", ""},
    {"relative", "a", "b", "a/b"},
};
class JoinPath : public testing::TestWithParam<JoinCase> {};
TEST_P(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(joinPath(GetParam().a, GetParam().b), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(All, JoinPath, testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A leading dot does not count: "./a" is still relative.
TEST(IsAbsolute, OnlyLeadingSlash) {
  EXPECT_TRUE(isAbsolute("/"));
  EXPECT_TRUE(isAbsolute("/a"));
  EXPECT_FALSE(isAbsolute(""));
  EXPECT_FALSE(isAbsolute("a/b"));
  EXPECT_FALSE(isAbsolute("./a"));
}

}  // namespace
}  // namespace vesnaro::fs
