// The rooted open over a work directory full of links in and out: whatever the path, an open
// that succeeds holds a file or folder inside the work directory (never the secret beside it),
// is read-only and close-on-exec, and no descriptor is left behind.
// Input: the relative path.
#include "lib/fs/rooted_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"

namespace {

using vesnaro::fuzz::fail;
using vesnaro::fuzz::fixture;

// The lowest free descriptor number: it moves up when a call leaks a descriptor.
int lowestFreeDescriptor() {
  int fd = ::dup(0);
  if (fd < 0) fail("dup failed");
  ::close(fd);
  return fd;
}

void checkOpened(int fd, std::string_view path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) fail("fstat of an opened descriptor failed", path);
  if (st.st_dev == fixture().secretDevice && st.st_ino == fixture().secretInode) {
    fail("the secret outside the root was opened", path);
  }
  bool inside = S_ISDIR(st.st_mode) ? fixture().isInsideFolder(st.st_dev, st.st_ino)
                                    : fixture().findByIdentity(st.st_dev, st.st_ino) != nullptr;
  bool pipe = S_ISFIFO(st.st_mode);  // the fixture's one pipe, below assets
  if (!inside && !pipe) fail("opened something that is not inside the root", path);
  if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fail("descriptor is not close-on-exec", path);
  if (!S_ISDIR(st.st_mode) && (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
    fail("descriptor is not read-only", path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return -1;
  std::string path(reinterpret_cast<const char*>(data), size);
  int before = lowestFreeDescriptor();
  {
    auto opened = vesnaro::fs::openRooted(fixture().root, path);
    if (opened) checkOpened(opened->get(), path);
  }
  if (lowestFreeDescriptor() != before) fail("a descriptor leaked", path);
  return 0;
}
