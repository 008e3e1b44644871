#include "rooted_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../routes.hpp"
#include "rooted_escape.hpp"
#if VESNARO_LINUX_ROUTES
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace vesnaro::fs {

namespace {

#if VESNARO_LINUX_ROUTES
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
// Without O_PATH a folder on the way must be readable, not only searchable: a work folder of
// mode 0711 is refused here and served on Linux. macOS has O_SEARCH only from its 13 SDK on,
// and what older kernels make of that bit is unknown, so the difference is kept.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Segments still to open, the next one last, so a link target can be pushed in front cheaply.
class Pending {
 public:
  explicit Pending(std::string_view path) { pushFront(path); }
  bool empty() const { return segments_.empty(); }
  std::string_view pop() {
    std::string_view next = segments_.back();
    segments_.pop_back();
    return next;
  }
  void pushFront(std::string_view path) {
    std::size_t end = path.size();
    while (true) {
      std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
      std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      segments_.push_back(path.substr(begin, end - begin));
      if (slash == std::string_view::npos) return;
      end = slash;
    }
  }

 private:
  std::vector<std::string_view> segments_;  // views into the caller's path or targets_ below
};

class RootedWalk {
 public:
  RootedWalk(std::string_view relative, UniqueFd root) : relative_(relative), pending_(relative) {
    folders_.reserve(8);
    folders_.push_back(std::move(root));
  }

  Result<UniqueFd> run() {
    while (!pending_.empty()) {
      std::string_view segment = pending_.pop();
      bool isLast = pending_.empty();
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (folders_.size() == 1) return escapesRoot(relative_, climbAboveRoot());
        folders_.pop_back();
        continue;
      }
      Result<bool> opened = openSegment(segment, isLast);
      if (!opened) return opened.error();
      if (*opened && isLast) return std::move(file_);
    }
    return reopenCurrent();
  }

 private:
  int current() const { return folders_.back().get(); }

  // True when the segment was opened; false when it was a link now spliced into pending_.
  Result<bool> openSegment(std::string_view segment, bool isLast) {
    std::string name(segment);
    int fd = ::openat(current(), name.c_str(), isLast ? kFileFlags : kFolderFlags);
    if (fd >= 0) {
      if (isLast) {
        file_.reset(fd);
      } else {
        folders_.emplace_back(fd);
      }
      return true;
    }
    int code = errno;
    if (code != ELOOP && code != ENOTDIR) return failure(code);
    Status spliced = spliceLink(name, code);
    if (!spliced) return spliced.error();
    return false;
  }

  // openCode is why the open failed; it stands when the segment turns out not to be a link.
  Status spliceLink(const std::string& name, int openCode) {
    if (links_ == kMaxRootedLinks) {
      return Error::withText(fmt::format("open {}: too many links", relative_),
                             Error::fromErrno(ELOOP));
    }
    std::string& target = targets_[static_cast<std::size_t>(links_)];
    target.resize(PATH_MAX);
    ssize_t n = ::readlinkat(current(), name.c_str(), target.data(), target.size());
    if (n < 0) return failure(errno == EINVAL ? openCode : errno);
    target.resize(static_cast<std::size_t>(n));
    ++links_;
    if (!target.empty() && target.front() == '/')
      return escapesRoot(relative_, absoluteLinkTarget());
    pending_.pushFront(target);
    return {};
  }

  Result<UniqueFd> reopenCurrent() {
    int fd = ::openat(current(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    return UniqueFd(fd);
  }

  Error failure(int code) const {
    return Error::wrap(fmt::format("open {}", relative_), Error::fromErrno(code));
  }

  std::string_view relative_;
  Pending pending_;
  std::vector<UniqueFd> folders_;  // [0] is the root; each the one below the one before
  UniqueFd file_;
  std::array<std::string, kMaxRootedLinks> targets_;  // never resized once spliced
  int links_ = 0;
};

#if VESNARO_LINUX_ROUTES && defined(SYS_openat2)
std::atomic<bool> openat2Unavailable{false};

// Whether the call is missing altogether (or refused as if it were): the walk then stands alone.
bool markedUnavailable(int code) {
  if (code != ENOSYS && code != EPERM && code != E2BIG && code != EINVAL) return false;
  openat2Unavailable.store(true, std::memory_order_relaxed);
  return true;
}

bool hasDotDotSegment(std::string_view path) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(at, slash - at) == "..") return true;
    at = slash + 1;
  }
  return false;
}

// Spelt without "..", a path that meets no link anywhere, root included, names a file below
// root, so the system can resolve all of it in one call with no folder opened on the way.
// Any failure hands over to the open below root, whose errors name the right part.
std::optional<UniqueFd> openWhole(std::string_view root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || root.empty() || root.front() != '/' ||
      openat2Unavailable.load(std::memory_order_relaxed) || hasDotDotSegment(relative)) {
    return std::nullopt;
  }
  std::array<char, PATH_MAX> path;
  if (root.size() + 1 + relative.size() >= path.size()) return std::nullopt;
  char* end = std::copy(root.begin(), root.end(), path.begin());
  *end++ = '/';
  end = std::copy(relative.begin(), relative.end(), end);
  *end = '\0';
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.data(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  (void)markedUnavailable(errno);
  return std::nullopt;
}

// The kernel resolves a link-free path beneath root in one call. nullopt hands the decision
// to the walk: a link on the way, a climb above root (the walk names it), or no openat2.
std::optional<Result<UniqueFd>> openBeneath(int root, std::string_view relative) {
  if (relative.empty() || openat2Unavailable.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string path(relative);
  long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  if (fd >= 0) return Result<UniqueFd>(UniqueFd(static_cast<int>(fd)));
  int code = errno;
  if (markedUnavailable(code)) return std::nullopt;
  switch (code) {
    case ELOOP:
    case EXDEV:
    case EAGAIN:
    case EINTR:
      return std::nullopt;
    default:
      return Result<UniqueFd>(
          Error::wrap(fmt::format("open {}", relative), Error::fromErrno(code)));
  }
}
#else
std::optional<UniqueFd> openWhole(std::string_view, std::string_view) { return std::nullopt; }
std::optional<Result<UniqueFd>> openBeneath(int, std::string_view) { return std::nullopt; }
#endif

// Opened like the folders below it, for search only: resolving a name in one call needs no more,
// so both ways agree on a work folder that may be searched but not listed.
Result<UniqueFd> openRootFolder(std::string_view root) {
  std::string rootPath(root);
  UniqueFd rootFd(::open(rootPath.c_str(), (kFolderFlags & ~O_NOFOLLOW) | O_DIRECTORY));
  if (!rootFd) return Error::wrap(fmt::format("open {}", root), Error::fromErrno(errno));
  return rootFd;
}

bool hasNul(std::string_view root, std::string_view relative) {
  return relative.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos;
}

Error nulError(std::string_view relative) {
  return Error::wrap(fmt::format("open {}", relative), Error::fromErrno(EINVAL));
}

}  // namespace

Result<UniqueFd> openRooted(std::string_view root, std::string_view relative) {
  // The system would end a name at a NUL and open some other file.
  if (hasNul(root, relative)) return nulError(relative);
  if (std::optional<UniqueFd> whole = openWhole(root, relative)) return std::move(*whole);
  Result<UniqueFd> rootFd = openRootFolder(root);
  if (!rootFd) return rootFd.error();
  if (std::optional<Result<UniqueFd>> opened = openBeneath(rootFd->get(), relative)) {
    return std::move(*opened);
  }
  return RootedWalk(relative, std::move(*rootFd)).run();
}

Result<UniqueFd> openRootedByWalk(std::string_view root, std::string_view relative) {
  if (hasNul(root, relative)) return nulError(relative);
  Result<UniqueFd> rootFd = openRootFolder(root);
  if (!rootFd) return rootFd.error();
  return RootedWalk(relative, std::move(*rootFd)).run();
}

}  // namespace vesnaro::fs
