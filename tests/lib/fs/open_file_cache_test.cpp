/*
 * Exercises OpenFileCache on real files in a temporary tree. A test opens a file, hands the
 * descriptor and its status to keep, and then asks find for the same path; a hit is expected only
 * while the path still names that unchanged file and the entry is neither too old nor pushed out.
 * The result of keep or find holds the file open on its own, so the tests also check that dropping
 * an entry does not close a file someone still holds.
 */
#include "lib/fs/open_file_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/temp_tree.hpp"

namespace vesnaro::fs {
namespace {

using vesnaro::testing::TempTree;

// Far longer than a test runs, so a miss under this age must have another cause.
constexpr auto kLong = std::chrono::hours(1);

// Opens path as the cache's caller would and keeps it.
OpenFileCache::Found openAndKeep(OpenFileCache& cache, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Not an ASSERT, because GoogleTest's fatal checks work only in functions returning void.
  EXPECT_TRUE(fd.isOpen()) << path;
  struct stat status {};
  // The status is read from the descriptor, not the path, so it describes the very file that was
  // opened.
  EXPECT_EQ(::fstat(fd.get(), &status), 0);
  return cache.keep(path, std::move(fd), status);
}

// F_GETFD touches neither the data nor the file position and fails on a descriptor that has been
// closed.
bool isOpen(const OpenFileCache::Found& found) { return ::fcntl(found.file->get(), F_GETFD) >= 0; }

TEST(OpenFileCache, FindsTheKeptFileWhileItsPathNamesIt) {
  TempTree tree({"a/b.txt=bytes"});
  OpenFileCache cache(4, kLong);
  OpenFileCache::Found kept = openAndKeep(cache, tree.path("a/b.txt"));
  std::optional<OpenFileCache::Found> found = cache.find(tree.path("a/b.txt"));
  ASSERT_TRUE(found.has_value());
  // The same handle shows that the kept file came back, not a second open of the path.
  EXPECT_EQ(found->file, kept.file);
  EXPECT_EQ(found->status.st_ino, kept.status.st_ino);
  EXPECT_EQ(found->status.st_size, 5);
  EXPECT_FALSE(cache.find(tree.path("a/other.txt")).has_value());
}

// Each change leaves the path naming something a fresh open would not give as the kept file.
struct ChangeCase {
  const char* name;
  std::function<void(TempTree&)> change;
};
// Lets GoogleTest print the row's name in its output in place of the struct's raw bytes.
void PrintTo(const ChangeCase& row, std::ostream* out) { *out << row.name; }

const ChangeCase kChanges[] = {
    {"removed", [](TempTree& t) { std::filesystem::remove(t.path("a/b.txt")); }},
    {"renamed_over_by_another",
     [](TempTree& t) {
       // The new file is made beside the old one and renamed over it, so the path names a
       // different file while the old one lives on through its open descriptor.
       t.add("a/new.txt=other");
       std::filesystem::rename(t.path("a/new.txt"), t.path("a/b.txt"));
     }},
    {"now_a_link_to_itself",
     [](TempTree& t) {
       // The link leads to the very file that was kept, yet it must still miss, because the last
       // element is no longer the file itself.
       std::filesystem::rename(t.path("a/b.txt"), t.path("a/real.txt"));
       t.add("a/b.txt -> real.txt");
     }},
    {"folder_on_the_way_now_a_link_elsewhere",
     [](TempTree& t) {
       // Here b.txt is again a plain file; only the folder before it has become a link.
       t.add("elsewhere/b.txt=secret");
       std::filesystem::rename(t.path("a"), t.path("a-old"));
       t.add("a -> elsewhere");
     }},
    {"mode_changed", [](TempTree& t) { ASSERT_EQ(::chmod(t.path("a/b.txt").c_str(), 0600), 0); }},
};

class OpenFileCacheChange : public ::testing::TestWithParam<ChangeCase> {};
TEST_P(OpenFileCacheChange, DropsTheEntryAndLeavesHeldFilesOpen) {
  TempTree tree({"a/b.txt=bytes"});
  // Fixes the starting mode, so that 0600 in the mode_changed row is a real change under any
  // umask.
  ASSERT_EQ(::chmod(tree.path("a/b.txt").c_str(), 0644), 0);
  OpenFileCache cache(4, kLong);
  OpenFileCache::Found kept = openAndKeep(cache, tree.path("a/b.txt"));
  GetParam().change(tree);
  EXPECT_FALSE(cache.find(tree.path("a/b.txt")).has_value());
  // find itself removes the stale entry, so the size has to be read after the lookup.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(isOpen(kept));
}
INSTANTIATE_TEST_SUITE_P(All, OpenFileCacheChange, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// An open follows a final link; the check does not, so such a file is handed out only once.
TEST(OpenFileCache, APathEndingInALinkIsNeverFound) {
  TempTree tree({"real.txt", "link.txt -> real.txt"});
  OpenFileCache cache(4, kLong);
  openAndKeep(cache, tree.path("link.txt"));
  EXPECT_FALSE(cache.find(tree.path("link.txt")).has_value());
}

// With room for two, a and b fill the cache; finding a makes b the older one, so keeping c pushes
// out b and not a.
TEST(OpenFileCache, LeastRecentlyFoundGoesFirst) {
  TempTree tree({"a", "b", "c"});
  OpenFileCache cache(2, kLong);
  openAndKeep(cache, tree.path("a"));
  OpenFileCache::Found b = openAndKeep(cache, tree.path("b"));
  ASSERT_TRUE(cache.find(tree.path("a")).has_value());
  openAndKeep(cache, tree.path("c"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.find(tree.path("b")).has_value());
  EXPECT_TRUE(cache.find(tree.path("a")).has_value());
  EXPECT_TRUE(cache.find(tree.path("c")).has_value());
  EXPECT_TRUE(isOpen(b));
}

// With an age of zero the entry is already too old at the first lookup, which also removes it.
TEST(OpenFileCache, AnEntryPastItsAgeIsNotFound) {
  TempTree tree({"a"});
  OpenFileCache cache(4, std::chrono::seconds(0));
  openAndKeep(cache, tree.path("a"));
  EXPECT_FALSE(cache.find(tree.path("a")).has_value());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(OpenFileCache, KeepingAPathAgainReplacesItsEntry) {
  TempTree tree({"a"});
  OpenFileCache cache(4, kLong);
  OpenFileCache::Found first = openAndKeep(cache, tree.path("a"));
  OpenFileCache::Found second = openAndKeep(cache, tree.path("a"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(tree.path("a"))->file, second.file);
  // Replacing the entry lets go of the cache's hold on the first file, not the caller's.
  EXPECT_TRUE(isOpen(first));
}

// Even with no room, keep must hand back a usable open file; it just stores nothing.
TEST(OpenFileCache, KeepsNothingWithoutRoomOrForAPathWithANul) {
  TempTree tree({"a"});
  OpenFileCache none(0, kLong);
  OpenFileCache::Found handed = openAndKeep(none, tree.path("a"));
  EXPECT_TRUE(isOpen(handed));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.find(tree.path("a")).has_value());

  OpenFileCache cache(4, kLong);
  // The length 4 is needed because the literal would otherwise end at its leading NUL. System
  // calls would read this path as plain "a", a different name from the one used as key.
  std::string cut = tree.path("a") + std::string("\0.js", 4);
  UniqueFd fd(::open(tree.path("a").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  (void)cache.keep(cut, std::move(fd), status);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.find(cut).has_value());
}

}  // namespace
}  // namespace vesnaro::fs
