#include "open_file_cache.hpp"

#include <fcntl.h>

#include <utility>

namespace vesnaro::fs {

namespace {

const struct timespec& statusChangeTime(const struct stat& status) {
#if defined(__APPLE__)
  return status.st_ctimespec;
#else
  return status.st_ctim;
#endif
}

// The path leads to the file kept and nothing has changed its status since: a write, chmod,
// chown or link moves the status change time, though only to the clock's tick, so the rights
// are compared as well.
bool isSameFile(const struct stat& kept, const struct stat& now) {
  const struct timespec& a = statusChangeTime(kept);
  const struct timespec& b = statusChangeTime(now);
  return kept.st_dev == now.st_dev && kept.st_ino == now.st_ino && kept.st_mode == now.st_mode &&
         kept.st_uid == now.st_uid && kept.st_gid == now.st_gid && a.tv_sec == b.tv_sec &&
         a.tv_nsec == b.tv_nsec;
}

}  // namespace

OpenFileCache::OpenFileCache(std::size_t capacity, Clock::duration maxAge)
    : capacity_(capacity), maxAge_(maxAge) {}

std::optional<OpenFileCache::Found> OpenFileCache::find(const std::string& path) {
  auto at = byPath_.find(path);
  if (at == byPath_.end()) return std::nullopt;
  Order::iterator entry = at->second;
  struct stat now {};
  // No final link is followed, so a path that has become a link to the kept file misses too.
  if (Clock::now() - entry->keptAt >= maxAge_ ||
      ::fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !isSameFile(entry->status, now)) {
    drop(entry);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, entry);
  entry->status = now;
  return Found{entry->file, now};
}

OpenFileCache::Found OpenFileCache::keep(const std::string& path, UniqueFd file,
                                         const struct stat& status) {
  auto held = std::make_shared<const UniqueFd>(std::move(file));
  // A NUL would cut the path that find checks short of the one that was opened.
  if (capacity_ == 0 || path.find('\0') != std::string::npos) return Found{std::move(held), status};
  if (auto at = byPath_.find(path); at != byPath_.end()) drop(at->second);
  if (order_.size() == capacity_) drop(std::prev(order_.end()));
  order_.push_front(Entry{path, held, status, Clock::now()});
  byPath_.emplace(order_.front().path, order_.begin());
  return Found{std::move(held), status};
}

void OpenFileCache::drop(Order::iterator entry) {
  byPath_.erase(entry->path);
  order_.erase(entry);
}

}  // namespace vesnaro::fs
