// The root as the caller spells it: links and ".." on the way to it are the caller's to choose,
// so they must open exactly as a root without them does, and never widen what is reachable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/fs/rooted_open.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::fs {
namespace {

using vesnaro::testing::TempTree;

// Folds both outcomes into one string, the file's bytes or the error text, so a single want column
// can state either.
std::string contentOf(const Result<UniqueFd>& opened) {
  if (!opened) return opened.error().message();
  struct stat status {};
  if (::fstat(opened->get(), &status) != 0) return "fstat failed";
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  ssize_t n = ::pread(opened->get(), bytes.data(), bytes.size(), 0);
  // A short read is cut to the bytes that arrived and a failed one (-1) to an empty string;
  // without this the zero bytes set above would stay in the result.
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

struct RootCase {
  const char* name;
  const char* root;  // below the tree
  const char* relative;
  const char* want;
};

// In the escape row, assets/out leads from work/assets two levels up, which is one above work. Its
// target exists, so following it would give SECRET rather than a missing file.
const RootCase kRootCases[] = {
    {"plain_root", "work", "assets/a.png", "A"},
    {"root_through_link", "alias", "assets/a.png", "A"},
    {"root_through_linked_parent", "up/work", "assets/a.png", "A"},
    {"root_with_dotdot", "work/assets/../../work", "assets/a.png", "A"},
    {"root_with_dot_and_empty", "./work//", "assets/a.png", "A"},
    {"link_inside_still_followed", "alias", "assets/b.png", "A"},
    {"missing_below_linked_root", "alias", "assets/none.png",
     "open assets/none.png: no such file or directory"},
    {"escape_from_linked_root", "alias", "assets/out",
     "open assets/out: path escapes from its root"},
};

class RootSpelling : public ::testing::TestWithParam<RootCase> {
 protected:
  static TempTree& tree() {
    // Built on the first call and shared by all rows, which only read it. Since up points at the
    // tree itself, up/work is work again.
    static TempTree* shared = new TempTree({
        "secret.txt=SECRET",
        "work/assets/a.png=A",
        "work/assets/b.png -> a.png",
        "work/assets/out -> ../../secret.txt",
        "alias -> work",
        "up -> .",
    });
    return *shared;
  }
};

TEST_P(RootSpelling, OpensAsTheResolvedRootDoes) {
  // Joined as plain text, so links, ".." and "//" reach both routes exactly as the row spells
  // them.
  std::string root = tree().root() + "/" + GetParam().root;
  EXPECT_EQ(contentOf(openRooted(root, GetParam().relative)), GetParam().want);
  EXPECT_EQ(contentOf(openRootedByWalk(root, GetParam().relative)), GetParam().want) << "by walk";
}
INSTANTIATE_TEST_SUITE_P(All, RootSpelling, ::testing::ValuesIn(kRootCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::fs
