// OpenFileCache: files kept open by path, so that a path asked for again costs one status call
// where an open, a status and a close were. In a process with several threads an open and a
// close also contend for the one descriptor table, which is what this saves most of.
//
// An entry is handed out again only while its path still leads, through no final link, to the
// very file that was kept, with the same owner and mode and no status change since, and only
// until it is maxAge old; anything else drops it and the caller opens afresh. The check cannot
// see a folder on the way swapped for a link that leads to the same file by another road, which
// the caller's open may refuse: maxAge bounds how long such a file is still handed out. So the
// cache never hands out a file that its caller's own open did not give, and a reader sees the
// file's current bytes and status. It opens nothing itself. One per thread: it is not shared.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "../unique_fd.hpp"

namespace vesnaro::fs {

class OpenFileCache {
 public:
  struct Found {
    std::shared_ptr<const UniqueFd> file;  // stays open while held, even once dropped
    struct stat status {};                 // as the check of the path just found it
  };

  using Clock = std::chrono::steady_clock;

  OpenFileCache(std::size_t capacity, Clock::duration maxAge);

  // The kept file for path (absolute, as keep was given it), if path still names it as kept.
  std::optional<Found> find(const std::string& path);
  // Keeps file, which status describes and which an open of path gave, in place of any entry
  // for path; past capacity the entry found least recently goes. capacity 0 keeps nothing, nor
  // does a path with a NUL in it; the file is handed back either way.
  Found keep(const std::string& path, UniqueFd file, const struct stat& status);

  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const UniqueFd> file;
    struct stat status {};
    Clock::time_point keptAt;
  };
  using Order = std::list<Entry>;  // most recently found first

  void drop(Order::iterator entry);

  std::size_t capacity_;
  Clock::duration maxAge_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> byPath_;  // keys view entries' paths
};

}  // namespace vesnaro::fs
