/*
 * Checks evalSymlinks and absolutePath against real folders and links in a temporary tree. The
 * tree's location is known only at run time, so table rows write it as "@", and expand fills it in
 * for both the input and the expected text. Tests with relative paths first move the whole process
 * into the tree through CurrentDirectory, which moves it back when the scope ends.
 */
#include "lib/fs/resolve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_tree.hpp"

namespace vesnaro::fs {
namespace {

using vesnaro::testing::TempTree;

// Relative rows run from the tree's root as the current directory.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) {
    char buffer[4096];
    saved_ = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
    // A constructor cannot use the fatal ASSERT macros, so a failed move is recorded and the test
    // goes on from the old directory.
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  // The current directory belongs to the process, so without this later tests would start in the
  // wrong place. Declare the guard after the tree: it is then destroyed first, and the process has
  // left the folder before the tree object goes.
  ~CurrentDirectory() { (void)::chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

struct EvalCase {
  const char* name;
  const char* path;  // "@" stands for the tree's root
  const char* want;  // resolved path, or the error text, "@" again for the root
};
void PrintTo(const EvalCase& row, std::ostream* out) { *out << row.path; }

// Replaces every "@", so no row can use that character literally. With root "/t", "@/work: x"
// becomes "/t/work: x".
std::string expand(std::string_view text, const std::string& root) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += root;
    } else {
      out += c;
    }
  }
  return out;
}

// A ".." applies to where a link leads, not to its name: deep points to work/sub, so "@/deep/.."
// is "@/work", where cleaning the text first would give "@". Relative inputs give relative
// results.
const EvalCase kResolved[] = {
    {"plain", "@/work/index.html", "@/work/index.html"},
    {"dots_and_slashes", "@/./work//sub/./", "@/work/sub"},
    {"dotdot_after_real_dir", "@/work/sub/../index.html", "@/work/index.html"},
    {"dir_link", "@/game/index.html", "@/work/index.html"},
    {"relative_link_chain", "@/chain1", "@/work/sub"},
    {"absolute_link", "@/abs/index.html", "@/work/index.html"},
    {"dotdot_after_link_uses_target", "@/deep/..", "@/work"},
    {"link_with_dotdot_target", "@/work/sub/up/index.html", "@/work/index.html"},
    {"relative_from_cwd", "game/sub", "work/sub"},
    {"relative_dotdot_kept", "../" /* from the root's parent */, ".."},
    {"relative_empty", "", "."},
};

// Errors from lstat name the path as resolved so far, so "@/game/nope" is reported as
// "@/work/nope", while a loop is reported under the path first given. A file followed by ".." must
// fail as well, which cleaning the text beforehand would hide.
const EvalCase kFailures[] = {
    {"missing", "@/work/nope/x", "lstat @/work/nope: no such file or directory"},
    {"missing_behind_link", "@/game/nope", "lstat @/work/nope: no such file or directory"},
    {"dangling_link", "@/dangling", "lstat @/gone: no such file or directory"},
    {"file_then_more", "@/work/index.html/x", "@/work/index.html: not a directory"},
    {"file_then_dotdot", "@/work/index.html/..", "@/work/index.html: not a directory"},
    {"loop", "@/loopA", "@/loopA: too many links"},
};

class EvalSymlinks : public ::testing::TestWithParam<EvalCase> {
 protected:
  TempTree tree_{
      "work/index.html=<p>", "work/sub/",          "work/sub/up -> ..", "game -> work",
      "chain1 -> chain2",    "chain2 -> game/sub", "deep -> work/sub",  "dangling -> gone",
      "loopA -> loopB",      "loopB -> loopA",
  };
  // An absolute link needs the tree's real location in its target, so it can be added only once
  // tree_ exists.
  void SetUp() override { tree_.add("abs -> " + tree_.path("work")); }
};

class EvalSymlinksResolves : public EvalSymlinks {};
TEST_P(EvalSymlinksResolves, GivesCleanTarget) {
  // Needed by the rows without "@"; the others do not depend on it.
  CurrentDirectory here(tree_.root());
  Result<std::string> got = evalSymlinks(expand(GetParam().path, tree_.root()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, expand(GetParam().want, tree_.root()));
}
INSTANTIATE_TEST_SUITE_P(All, EvalSymlinksResolves, ::testing::ValuesIn(kResolved),
                         [](const auto& info) { return std::string(info.param.name); });

class EvalSymlinksFails : public EvalSymlinks {};
TEST_P(EvalSymlinksFails, NamesFailingComponent) {
  Result<std::string> got = evalSymlinks(expand(GetParam().path, tree_.root()));
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_EQ(got.error().message(), expand(GetParam().want, tree_.root()));
}
INSTANTIATE_TEST_SUITE_P(All, EvalSymlinksFails, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EvalSymlinksLimit, FollowsLongChainUpToLimit) {
  TempTree tree({"end="});
  // link0 -> link1 -> ... -> linkN-1 -> end: N links in one resolution.
  auto chain = [&tree](int count, const std::string& prefix) {
    // With a count of 3 and prefix "a" this makes a0 -> a1, a1 -> a2 and a2 -> end, three links to
    // follow.
    for (int i = 0; i < count; ++i) {
      std::string next = i + 1 == count ? "end" : prefix + std::to_string(i + 1);
      tree.add(prefix + std::to_string(i) + " -> " + next);
    }
    return tree.path(prefix + "0");
  };
  // Exactly kMaxLinks links must still resolve, and one more must fail. The two prefixes keep the
  // chains apart in one tree.
  Result<std::string> within = evalSymlinks(chain(kMaxLinks, "a"));
  ASSERT_TRUE(within.ok()) << within.error().message();
  EXPECT_EQ(*within, tree.path("end"));
  // Kept in a variable because the error names the path first asked for, not the link where the
  // limit was hit.
  std::string over = chain(kMaxLinks + 1, "b");
  Result<std::string> beyond = evalSymlinks(over);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), over + ": too many links");
}

TEST(AbsolutePath, JoinsRelativeToCurrentDirectory) {
  TempTree tree({"sub/"});
  CurrentDirectory here(tree.path("sub"));
  // Neither x nor y exists under sub, so the first row passes only if the path is joined and
  // cleaned without looking at the disk. The last row is absolute and is just cleaned.
  const struct {
    const char* path;
    std::string want;
  } rows[] = {
      {"x/../y", tree.path("sub/y")},
      {".", tree.path("sub")},
      {"..", tree.root()},
      {"/a//b/../c/", "/a/c"},
  };
  for (const auto& row : rows) {
    Result<std::string> got = absolutePath(row.path);
    ASSERT_TRUE(got.ok()) << row.path << ": " << got.error().message();
    EXPECT_EQ(*got, row.want) << row.path;
  }
}

}  // namespace
}  // namespace vesnaro::fs
