/*
 * Table-driven checks of three start-up helpers: finding the work folder from the start path and
 * start directory, dropping a leading -psn_ argument, and choosing a descriptor limit. Each helper
 * gets its inputs as arguments, so no row depends on how the test process itself was started. One
 * test body per helper runs once for each row of its table. The root table has separate Windows
 * and non-Windows rows that feed the same body.
 */
#include "src/main.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace vesnaro::launcher {
namespace {

// Each row sets exactly one of root and failure; the test body branches on root being null.
struct RootCase {
  const char* name;
  const char* startPath;
  const char* startDirectory;  // nullptr: reading it failed at process start
  const char* root;            // nullptr when defaultRoot fails
  // Must be set when root is null: the test then builds a string_view from it, which is undefined
  // for a null pointer.
  const char* failure;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RootCase; without it a failing row is printed as raw bytes.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

// Has two uses: it is the expected message, and DefaultRoot compares each row's failure with it by
// content to decide whether translocatedStart() must match.
constexpr char kTranslocated[] =
    "macOS started the launcher from a read-only copy of its bundle (App Translocation), not from "
    "the work folder; remove the quarantine attribute from the work folder (xattr -dr "
    "com.apple.quarantine FOLDER) or move the folder with Finder, then open it again";
// Where macOS runs a quarantined bundle opened in place in Finder.
constexpr char kTranslocatedCopy[] = "/private/var/folders/q7/x1y2z3/T/AppTranslocation/4F0C2A1E/d";

#ifdef _WIN32
// Windows: the folder that holds vesnaro-launcher.exe, which GetModuleFileNameW names in full.
const RootCase kRootCases[] = {
    {"drive", "C:/Games/Work/vesnaro-launcher.exe", "D:/elsewhere", "C:/Games/Work", nullptr},
    {"lexical_parent_step", "C:/Games/x/../Work/vesnaro-launcher.exe", "D:/w", "C:/Games/Work",
     nullptr},
    {"at_the_drive_top", "C:/vesnaro-launcher.exe", "D:/w", "C:/", nullptr},
    {"never_above_the_drive", "C:/../../vesnaro-launcher.exe", "D:/w", "C:/", nullptr},
    {"relative_joined_to_directory", "vesnaro-launcher.exe", "C:/Work", "C:/Work", nullptr},
    {"absolute_ignores_directory_failure", "C:/g/vesnaro-launcher.exe", nullptr, "C:/g", nullptr},
    {"empty", "", "C:/w", nullptr, "cannot find executable path"},
    {"relative_needs_directory", "vesnaro-launcher.exe", nullptr, nullptr,
     "getwd: no such file or directory"},
};
#else
// The expected root lies four levels above the program:
// /Volumes/Data/Games/Work.app/Contents/MacOS/launcher loses launcher, MacOS, Contents and
// Work.app. Shorter paths stop at "/". In short_dot_slash_kept the dot counts as a level: from
// /w/x/y/z/. the steps drop ".", z, y and x, which leaves /w.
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
    {"translocated",
     "/private/var/folders/q7/x1y2z3/T/AppTranslocation/4F0C2A1E/d/Vesnaro.app/Contents/MacOS/"
     "vesnaro-launcher",
     "/w", nullptr, kTranslocated},
    {"relative_inside_translocated_copy", "./Vesnaro.app/Contents/MacOS/vesnaro-launcher",
     kTranslocatedCopy, nullptr, kTranslocated},
    {"folder_named_alike", "/Games/AppTranslocation.old/Work.app/Contents/MacOS/launcher", "/w",
     "/Games/AppTranslocation.old", nullptr},
};
#endif

class DefaultRoot : public testing::TestWithParam<RootCase> {};

TEST_P(DefaultRoot, FolderHoldingTheBundle) {
  const RootCase& c = GetParam();
  Error directoryFailure = Error::wrap("getwd", Error::fromErrno(ENOENT));
  // A null startDirectory becomes a failed Result holding directoryFailure itself, so the identity
  // check further down has the same error to look for.
  Result<std::string> directory = c.startDirectory != nullptr
                                      ? Result<std::string>(std::string(c.startDirectory))
                                      : Result<std::string>(directoryFailure);
  Result<std::string> root = defaultRoot(c.startPath, directory);
  if (c.root != nullptr) {
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, c.root);
    // failure is null in the success rows, so the checks below must not be reached for them.
    return;
  }
  // An empty path takes precedence over a failed directory: empty_before_directory_failure has
  // both, and expects the path's message and no match with directoryFailure.
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), c.failure);
  // The directory's failure comes through as it was, not a copy of its text.
  EXPECT_EQ(root.error().is(directoryFailure), c.startDirectory == nullptr && *c.startPath != 0);
  // Checked in both directions: the translocation rows must match this error, and every other
  // failing row must not.
  EXPECT_EQ(root.error().is(translocatedStart()), std::string_view(c.failure) == kTranslocated);
}

// The row name becomes the test name's suffix, so within a table it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, DefaultRoot, testing::ValuesIn(kRootCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct ArgsCase {
  const char* name;
  // Views of string literals, which live as long as the program, so copied rows never dangle.
  std::vector<std::string_view> args;
  std::vector<std::string_view> parsed;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

// An argument goes only if it comes first and matches as a whole: "-psn_0_42=1" stays. One call
// drops at most one, so {"-psn_0_1", "-psn_0_2"} leaves {"-psn_0_2"}. The last row covers an empty
// list, which has no first element to look at.
const ArgsCase kSerialNumberCases[] = {
    {"alone", {"-psn_0_1527181"}, {}},
    {"before_options", {"-psn_0_42", "-no-browser"}, {"-no-browser"}},
    {"only_the_first", {"-psn_0_1", "-psn_0_2"}, {"-psn_0_2"}},
    {"not_first", {"-no-browser", "-psn_0_42"}, {"-no-browser", "-psn_0_42"}},
    {"no_number", {"-psn_"}, {"-psn_"}},
    {"not_a_number", {"-psn_x"}, {"-psn_x"}},
    {"two_hyphens", {"--psn_0_42"}, {"--psn_0_42"}},
    {"joined_value", {"-psn_0_42=1"}, {"-psn_0_42=1"}},
    {"none", {}, {}},
};

class ProcessSerialNumber : public testing::TestWithParam<ArgsCase> {};

// Anything else stays for the option parser to accept or refuse.
TEST_P(ProcessSerialNumber, OnlyALeadingOneIsDropped) {
  // A copy, since GetParam() is const and the helper edits the vector in place.
  std::vector<std::string_view> args = GetParam().args;
  dropProcessSerialNumber(args);
  EXPECT_EQ(args, GetParam().parsed);
}

INSTANTIATE_TEST_SUITE_P(All, ProcessSerialNumber, testing::ValuesIn(kSerialNumberCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct LimitCase {
  const char* name;
  rlim_t soft;
  rlim_t hard;
  rlim_t target;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// macOS: a soft limit of 256, a hard limit that is often unlimited, a ceiling of OPEN_MAX.
const LimitCase kLimitCases[] = {
    {"unlimited_hard_gives_the_ceiling", 256, RLIM_INFINITY, 10240},
    {"hard_below_the_ceiling", 256, 4096, 4096},
    {"hard_above_the_ceiling", 256, 65536, 10240},
    {"already_at_the_hard_limit", 256, 256, 256},
    {"never_lowered", 20000, RLIM_INFINITY, 20000},
    {"unlimited_soft_stays", RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
};

class DescriptorLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(DescriptorLimit, HardLimitUpToTheCeiling) {
  const LimitCase& c = GetParam();
  // The expected target is the smaller of hard limit and ceiling, but never less than the soft
  // limit. With soft 256 and hard 65536 that is 10240; with soft 20000 and an unlimited hard limit
  // it stays 20000.
  EXPECT_EQ(descriptorLimitTarget(c.soft, c.hard, 10240), c.target);
}

INSTANTIATE_TEST_SUITE_P(All, DescriptorLimit, testing::ValuesIn(kLimitCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vesnaro::launcher
