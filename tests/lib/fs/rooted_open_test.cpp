#include "lib/fs/rooted_open.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/routes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::fs {
namespace {

using vesnaro::testing::TempTree;

// What an open gave: the file's bytes, "<dir>", "<fifo>", or the error text.
std::string describe(const Result<UniqueFd>& opened) {
  if (!opened) return opened.error().message();
  struct stat status{};
  if (::fstat(opened->get(), &status) != 0) return "fstat failed";
  if (S_ISDIR(status.st_mode)) return "<dir>";
  if (S_ISFIFO(status.st_mode)) return "<fifo>";
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  ssize_t n = ::pread(opened->get(), bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

struct OpenCase {
  const char* name;
  const char* relative;
  const char* want;
};
void PrintTo(const OpenCase& row, std::ostream* out) { *out << row.relative; }

// Every escape row has its target present outside the work directory ("SECRET"), so a
// missing guard shows as SECRET, not as a missing file.
const OpenCase kOpenCases[] = {
    {"top_file", "index.html", "<html>"},
    {"nested_file", "assets/img/b.png", "B"},
    {"empty_is_root", "", "<dir>"},
    {"leading_slash_stays_below", "/index.html", "<html>"},
    {"folder_path", "assets/img", "<dir>"},
    {"trailing_slash", "assets/img/", "<dir>"},
    {"empty_and_dot_segments", "assets//./img/b.png", "B"},
    {"dotdot_inside", "assets/img/../../static/real.png", "REAL"},
    {"dotdot_to_root", "assets/..", "<dir>"},
    {"link_to_sibling_folder", "assets/to_static", "REAL"},
    {"link_to_folder_then_file", "assets/imglink/b.png", "B"},
    {"link_up_then_down", "assets/up/static/real.png", "REAL"},
    {"chain_of_links", "assets/chain1", "REAL"},
    {"eight_links", "assets/l1", "REAL"},
    {"named_pipe_opens_at_once", "assets/pipe", "<fifo>"},
    {"missing", "assets/nope.png", "open assets/nope.png: no such file or directory"},
    {"file_as_folder", "assets/a.png/x", "open assets/a.png/x: not a directory"},
    {"link_to_file_as_folder", "assets/to_static/x", "open assets/to_static/x: not a directory"},
    {"dangling_link", "assets/dangling", "open assets/dangling: no such file or directory"},
    {"dotdot_above_root", "../secret.txt", "open ../secret.txt: path escapes from its root"},
    {"dotdot_climbs_out", "assets/../../secret.txt",
     "open assets/../../secret.txt: path escapes from its root"},
    {"out_and_back_in", "assets/../../work/index.html",
     "open assets/../../work/index.html: path escapes from its root"},
    {"link_climbs_out", "assets/escape", "open assets/escape: path escapes from its root"},
    {"nested_link_climbs_out", "assets/img/out", "open assets/img/out: path escapes from its root"},
    {"link_to_parent_of_root", "assets/outdir/secret.txt",
     "open assets/outdir/secret.txt: path escapes from its root"},
    {"absolute_link_outside", "assets/abs_out", "open assets/abs_out: path escapes from its root"},
    {"absolute_link_inside", "assets/abs_in", "open assets/abs_in: path escapes from its root"},
    {"nine_links", "assets/l0", "open assets/l0: too many links"},
    {"link_loop", "assets/loop1", "open assets/loop1: too many links"},
};

class OpenRooted : public ::testing::TestWithParam<OpenCase> {
 protected:
  static TempTree& tree() {
    static TempTree* shared = [] {
      auto* t = new TempTree({
          "secret.txt=SECRET",
          "work/index.html=<html>",
          "work/assets/a.png=A",
          "work/assets/img/b.png=B",
          "work/static/real.png=REAL",
          "work/assets/to_static -> ../static/real.png",
          "work/assets/imglink -> img",
          "work/assets/up -> ..",
          "work/assets/chain1 -> chain2",
          "work/assets/chain2 -> ./chain3",
          "work/assets/chain3 -> ../static/real.png",
          "work/assets/dangling -> gone.png",
          "work/assets/escape -> ../../secret.txt",
          "work/assets/img/out -> ../../../secret.txt",
          "work/assets/outdir -> ../..",
          "work/assets/loop1 -> loop2",
          "work/assets/loop2 -> loop1",
          "work/assets/pipe|",
      });
      t->add("work/assets/abs_out -> " + t->path("secret.txt"));
      t->add("work/assets/abs_in -> " + t->path("work/static/real.png"));
      // l0 -> l1 -> ... -> l7 -> l8 -> real: l1 takes 8 links, l0 takes 9.
      for (int i = 0; i < 8; ++i) {
        t->add("work/assets/l" + std::to_string(i) + " -> l" + std::to_string(i + 1));
      }
      t->add("work/assets/l8 -> ../static/real.png");
      return t;
    }();
    return *shared;
  }
};

TEST_P(OpenRooted, StaysInsideRoot) {
  EXPECT_EQ(describe(openRooted(tree().path("work"), GetParam().relative)), GetParam().want);
  EXPECT_EQ(describe(openRootedByWalk(tree().path("work"), GetParam().relative)), GetParam().want)
      << "by walk";
}
INSTANTIATE_TEST_SUITE_P(All, OpenRooted, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The root as the caller spells it: links and ".." on the way to it are the caller's to choose,
// so they must open exactly as a root without them does, and never widen what is reachable.
struct RootCase {
  const char* name;
  const char* root;  // below the tree
  const char* relative;
  const char* want;
};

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
  std::string root = tree().root() + "/" + GetParam().root;
  EXPECT_EQ(describe(openRooted(root, GetParam().relative)), GetParam().want);
  EXPECT_EQ(describe(openRootedByWalk(root, GetParam().relative)), GetParam().want) << "by walk";
}
INSTANTIATE_TEST_SUITE_P(All, RootSpelling, ::testing::ValuesIn(kRootCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenRootedRoot, FailsWhenRootIsNoFolder) {
  TempTree tree({"file=x"});
  EXPECT_EQ(describe(openRooted(tree.path("missing"), "file")),
            "open " + tree.path("missing") + ": no such file or directory");
  EXPECT_EQ(describe(openRooted(tree.path("file"), "file")),
            "open " + tree.path("file") + ": not a directory");
}

// Both ways out read the same; the cause tells them apart, through either route.
TEST(OpenRootedRoot, EscapeCarriesItsWayOut) {
  TempTree tree({"work/static/real.png=REAL", "work/assets/up -> ../../work/static/real.png"});
  tree.add("work/assets/abs -> " + tree.path("work/static/real.png"));
  std::string root = tree.path("work");
  for (auto open : {&openRooted, &openRootedByWalk}) {
    Result<UniqueFd> absolute = open(root, "assets/abs");
    Result<UniqueFd> climb = open(root, "assets/up");
    ASSERT_FALSE(absolute);
    ASSERT_FALSE(climb);
    EXPECT_TRUE(absolute.error().is(absoluteLinkTarget()));
    EXPECT_FALSE(absolute.error().is(climbAboveRoot()));
    EXPECT_TRUE(climb.error().is(climbAboveRoot()));
    EXPECT_FALSE(climb.error().is(absoluteLinkTarget()));
    EXPECT_EQ(climb.error().message(), "open assets/up: path escapes from its root");
  }
}

TEST(OpenRootedRoot, NulByteNeverShortensTheName) {
  TempTree tree({"assets/a.png=A"});
  EXPECT_EQ(describe(openRooted(tree.root(), std::string_view("assets/a.png\0.js", 16))),
            std::string("open assets/a.png\0.js: invalid argument", 39));
}

TEST(OpenRootedRoot, SocketIsRefusedByTheSystem) {
  TempTree tree({"assets/"});
  std::string path = tree.path("assets/sock");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Linux's open(2) answers ENXIO for a socket, XNU's EOPNOTSUPP.
#ifdef __APPLE__
  EXPECT_EQ(describe(openRooted(tree.root(), "assets/sock")),
            "open assets/sock: operation not supported on socket");
#else
  EXPECT_EQ(describe(openRooted(tree.root(), "assets/sock")),
            "open assets/sock: no such device or address");
#endif
}

// What an unprivileged child gets from both routes, one line each.
std::string openAsUnprivileged(const std::string& root, const char* relative) {
  return vesnaro::testing::outputAsUnprivileged([&] {
    return describe(openRooted(root, relative)) + "\n" +
           describe(openRootedByWalk(root, relative)) + "\n";
  });
}

// Folders that may be searched but not listed still lead to their files, by either route; a file
// that may not be read is refused by both alike. Without O_PATH (macOS) a folder on the way must
// be readable as well, so there the work folder itself is refused.
TEST(OpenRootedRoot, SearchPermissionIsEnoughForFolders) {
  TempTree tree({"work/assets/a.png=A", "work/assets/private.png=P"});
  const std::string work = tree.path("work");
  const std::string assets = tree.path("work/assets");
  ASSERT_EQ(::chmod(tree.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(tree.path("work/assets/a.png").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(tree.path("work/assets/private.png").c_str(), 0), 0);
  ASSERT_EQ(::chmod(assets.c_str(), 0111), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0111), 0);
#if VESNARO_LINUX_ROUTES
  EXPECT_EQ(openAsUnprivileged(work, "assets/a.png"), "A\nA\n");
  EXPECT_EQ(openAsUnprivileged(work, "assets/private.png"),
            "open assets/private.png: permission denied\n"
            "open assets/private.png: permission denied\n");
#else
  const std::string refused = "open " + work + ": permission denied\n";
  EXPECT_EQ(openAsUnprivileged(work, "assets/a.png"), refused + refused);
  EXPECT_EQ(openAsUnprivileged(work, "assets/private.png"), refused + refused);
#endif
  ::chmod(work.c_str(), 0755);  // so the tree can be removed
  ::chmod(assets.c_str(), 0755);
}

// A link flipping between an inside file and an outside one must never yield the outside
// bytes: the walk reads each link itself instead of letting the system follow it.
TEST(OpenRootedRace, LinkSwapsNeverLeakOutside) {
  TempTree tree({"secret.txt=SECRET", "work/assets/inside.png=INSIDE"});
  tree.add("work/assets/in -> inside.png");
  tree.add("work/assets/out -> " + tree.path("secret.txt"));
  std::string current = tree.path("work/assets/swap");
  std::string staging = tree.path("work/assets/staging");
  ASSERT_EQ(::symlink("inside.png", current.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const char* targets[] = {"../../secret.txt", "inside.png", "/etc/hostname", "../inside.png"};
    for (unsigned i = 0; !stop.load(); ++i) {
      ::unlink(staging.c_str());
      if (::symlink(targets[i % 4], staging.c_str()) == 0)
        ::rename(staging.c_str(), current.c_str());
    }
  });
  int served = 0;
  int leaked = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string got = describe(openRooted(tree.path("work"), "assets/swap"));
    if (got == "SECRET") ++leaked;
    if (got == "INSIDE") ++served;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(served, 0);  // the race was real: some opens did land on the inside file
}

}  // namespace
}  // namespace vesnaro::fs
