/*
 * Pins down path functions that work on text: cleaning, taking the parent, joining, recognising
 * absolute paths and spotting names that Windows treats specially. No test creates or opens a
 * file, so the expected results follow from the characters alone. Most checks are tables with one
 * independent case per row, and expectations about drive letters depend on _WIN32.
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

// Shared by the suites whose rows are TextCase. The result becomes part of the test's name, so
// rows in one table need distinct names without spaces or punctuation.
std::string rowName(const testing::TestParamInfo<TextCase>& info) { return info.param.name; }

// A ".." removes the nearest name before it. With none left, a relative path keeps it and an
// absolute one drops it: a/../../b loses a, keeps the second ".." and gives ../b, while /../a
// gives /a. A relative path that cancels out becomes ".", never empty. Only a whole element
// counts, so "..b" and "..." are ordinary names.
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

// The cut is made at the last slash before the rest is cleaned. So /a/b/ gives /a/b, as the
// element after the slash is empty, and /a/b/.. also gives /a/b, where cleaning first would give
// /.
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
  for (int i = 0; i < 4; ++i) path = parentDir(path);
  EXPECT_EQ(path, "/Users/me/Game");
  // Three steps reach the root through /Users/me and /Users; the other two show that the root is
  // its own parent, so a loop that climbs must stop there itself.
  for (int i = 0; i < 5; ++i) path = parentDir(path);
  EXPECT_EQ(path, "/");
}

struct JoinCase {
  const char* name;
  const char* a;
  const char* b;
  const char* want;
};
// The joined text is cleaned as a whole, so ".." in b can climb out of a: /work/sub with ../x
// gives /work/x. An empty part adds no slash, which keeps a/b relative. Two empty parts give "",
// unlike cleanPath, which turns "" into ".".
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

TEST(IsAbsolute, OnlyLeadingSlash) {
  EXPECT_TRUE(isAbsolute("/"));
  EXPECT_TRUE(isAbsolute("/a"));
  EXPECT_FALSE(isAbsolute(""));
  EXPECT_FALSE(isAbsolute("a/b"));
  EXPECT_FALSE(isAbsolute("./a"));
#ifdef _WIN32
  EXPECT_TRUE(isAbsolute("C:/Games"));
  EXPECT_FALSE(isAbsolute("C:Games"));  // relative to drive C's own current folder
#else
  // Without drive letters this is a relative path whose first element is named "C:".
  EXPECT_FALSE(isAbsolute("C:/Games"));
#endif
}

#ifdef _WIN32
// The drive with its slash acts as the root: in C:/a/../../b the first ".." removes a and the
// second has nothing left to remove.
TEST(CleanPath, NeverClimbsAboveTheDrive) {
  EXPECT_EQ(cleanPath("C:/a/../../b"), "C:/b");
  EXPECT_EQ(cleanPath("C:/"), "C:/");
  EXPECT_EQ(parentDir("C:/Work/vesnaro-launcher.exe"), "C:/Work");
}
#endif

struct HazardCase {
  const char* name;
  const char* segment;
  bool hazard;
};
// Device names match in any case, and only the part before the first dot counts, less its trailing
// spaces: con.tar.gz is a hazard, console.js is not. COM takes a single digit other than 0, so
// COM10 is an ordinary name. A trailing dot or space is a hazard because Windows drops it and
// would open a.txt instead.
const HazardCase kHazardCases[] = {
    {"plain", "a.txt", false},
    {"device_nul", "NUL", true},
    {"device_nul_lower_with_extension", "nul.txt", true},
    {"device_con_two_extensions", "con.tar.gz", true},
    {"device_with_spaces_before_dot", "AUX  .png", true},
    {"device_prn", "Prn", true},
    {"device_com1", "com1.png", true},
    {"device_lpt9", "LPT9", true},
    {"device_com_superscript", "COM\xc2\xb9", true},
    {"console_in", "CONIN$", true},
    {"com0_is_a_name", "COM0", false},
    {"com10_is_a_name", "COM10", false},
    {"device_prefix_only", "console.js", false},
    {"device_inside_a_name", "icon.png", false},
    {"trailing_dot", "a.txt.", true},
    {"trailing_space", "a.txt ", true},
    {"leading_space_is_a_name", " a.txt", false},
    {"stream", "a.txt::$DATA", true},
    {"wildcard", "a*.txt", true},
    {"question_mark", "a?.txt", true},
    {"angle", "a<b", true},
    {"pipe", "a|b", true},
    {"quote", "a\"b", true},
    {"control", "a\tb", true},
    {"short_name_text_alone", "PROGRA~1", false},  // judged against the folder when opened
    {"utf8_name", "\xe5\x9b\xbe.png", false},
};
class WindowsHazard : public testing::TestWithParam<HazardCase> {};
// Built on every platform, not just under _WIN32, so the answer may not depend on where the check
// runs.
TEST_P(WindowsHazard, NamesWindowsWouldOpenAsSomethingElse) {
  EXPECT_EQ(isWindowsHazardName(GetParam().segment), GetParam().hazard);
}
INSTANTIATE_TEST_SUITE_P(All, WindowsHazard, testing::ValuesIn(kHazardCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::fs
