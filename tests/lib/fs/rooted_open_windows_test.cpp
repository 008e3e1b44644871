// The rooted open as Windows does it, under Wine. The links are Unix ones (make_link_tree.sh
// makes them: Wine makes none for a Windows program), which Windows calls follow unseen, so only
// the final path of what was opened tells where it lies. NTFS links and junctions, and 8.3 short
// names, cannot be made on a Wine folder; the same final-path test covers the first two, and a
// short name is refused when the folder knows it by a longer one. path_test.cpp's table covers
// the devices and trimmed names refused here too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/fs/file_status.hpp"
#include "lib/fs/rooted_open.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::fs {
namespace {

using vesnaro::testing::TempTree;

struct WindowsOpenCase {
  const char* name;
  const char* path;
  const char* content;  // nullptr: refused
};
const WindowsOpenCase kCases[] = {
    {"file", "assets/a.txt", "abc"},
    {"other_case", "assets/A.TXT", "abc"},
    {"link_inside", "assets/in", "real"},
    {"folder_link_inside", "assets/static-link/real.txt", "real"},
    {"file_link_out", "assets/out", nullptr},
    {"folder_link_out", "assets/dir-out/secret.txt", nullptr},
    {"absolute_link_out", "assets/abs-out", nullptr},
    {"absolute_link_inside", "assets/abs-in", "real"},  // followed: Wine shows no link text
    {"climb_through_link_folder", "assets/dir-out/work/assets/a.txt", "abc"},
    {"device", "assets/nul.txt", nullptr},
    {"console", "assets/CON", nullptr},
    {"trailing_dot", "assets/a.txt.", nullptr},
    {"trailing_space", "assets/a.txt ", nullptr},
    {"stream", "assets/a.txt::$DATA", nullptr},
    {"missing_short_name", "assets/ABCDEF~1.TXT", nullptr},
    {"above_root", "../secret.txt", nullptr},
    {"missing", "assets/none.txt", nullptr},
};

std::string readAll(int fd) {
  char buffer[64];
  int n = static_cast<int>(::read(fd, buffer, sizeof buffer));
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class WindowsRootedOpen : public ::testing::TestWithParam<WindowsOpenCase> {};

TEST_P(WindowsRootedOpen, InsideTheWorkOnly) {
  Result<UniqueFd> fd = openRooted(VESNARO_LINK_TREE "/work", GetParam().path);
  if (GetParam().content == nullptr) {
    EXPECT_FALSE(fd) << "opened " << GetParam().path;
    return;
  }
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(readAll(fd->get()), GetParam().content);
}
INSTANTIATE_TEST_SUITE_P(All, WindowsRootedOpen, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsRootedOpenErrors, EscapesKeepTheirIdentity) {
  Result<UniqueFd> climb = openRooted(VESNARO_LINK_TREE "/work", "assets/../../secret.txt");
  ASSERT_FALSE(climb);
  EXPECT_TRUE(climb.error().is(climbAboveRoot()));
  EXPECT_EQ(climb.error().message(), "open assets/../../secret.txt: path escapes from its root");
  Result<UniqueFd> link = openRooted(VESNARO_LINK_TREE "/work", "assets/out");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is(climbAboveRoot()));
  EXPECT_EQ(link.error().message(), "open assets/out: path escapes from its root");
  Result<UniqueFd> device = openRooted(VESNARO_LINK_TREE "/work", "assets/nul.txt");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "open assets/nul.txt: no such file or directory");
}

TEST(WindowsFileStatus, FolderIsNoRegularFile) {
  TempTree tree({"work/assets/a.txt"});
  Result<UniqueFd> folder = openRooted(tree.path("work"), "assets");
  ASSERT_TRUE(folder) << folder.error().message();
  struct stat status{};
  ASSERT_TRUE(fileStatus(folder->get(), status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  Result<UniqueFd> file = openRooted(tree.path("work"), "assets/a.txt");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(fileStatus(file->get(), status));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 1);
}

}  // namespace
}  // namespace vesnaro::fs
