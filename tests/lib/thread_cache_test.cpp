#include "lib/thread_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vesnaro {
namespace {

// What a cache held when its thread ended, as its destructor found it.
std::vector<std::string>* gSeenAtExit = nullptr;

struct Probe {
  std::string text;
  ~Probe() {
    if (gSeenAtExit != nullptr && !text.empty()) gSeenAtExit->push_back(text);
  }
};
struct OtherTag;

TEST(ThreadCache, OnePerThreadAndTag) {
  Probe* mine = &threadCache<Probe>();
  EXPECT_EQ(&threadCache<Probe>(), mine);
  EXPECT_NE((&threadCache<Probe, OtherTag>()), mine);
  Probe* theirs = nullptr;
  std::thread([&] { theirs = &threadCache<Probe>(); }).join();
  EXPECT_NE(theirs, mine);
}

// A cache is destroyed with its thread, whole: with Windows' toolchain a thread_local's
// destructor ran after the thread's storage had been freed, on whatever the heap left there.
TEST(ThreadCache, DestroyedWholeWhenThreadEnds) {
  std::vector<std::string> seen;
  gSeenAtExit = &seen;
  const std::string text(200, 'x');
  std::thread([&] {
    threadCache<Probe>().text = text;
    threadCache<Probe, OtherTag>().text = text + "y";
  }).join();
  gSeenAtExit = nullptr;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE((seen[0] == text && seen[1] == text + "y") ||
              (seen[1] == text && seen[0] == text + "y"));
}

}  // namespace
}  // namespace vesnaro
