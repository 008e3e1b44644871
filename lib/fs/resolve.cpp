#include "resolve.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "path.hpp"

namespace vesnaro::fs {

namespace {

// The path resolved so far; rootLength is 1 for an absolute walk, so "/" is never removed.
struct Resolved {
  std::string text;
  std::size_t rootLength = 0;

  void append(std::string_view component) {
    if (text.size() > rootLength) text += '/';
    text += component;
  }
  // ".." removes the last component, unless there is none or it is a ".." a relative walk kept.
  void climb() {
    std::size_t slash = text.rfind('/');
    std::size_t last = slash == std::string::npos ? 0 : slash + 1;
    if (last < rootLength) last = rootLength;
    if (text.size() == last || std::string_view(text).substr(last) == "..") {
      if (rootLength == 0) append("..");
      return;
    }
    text.resize(last > rootLength ? last - 1 : last);
  }
  // A link's target is walked from the folder that holds the link, or from "/".
  void replaceLastWith(std::string_view target) {
    if (isAbsolute(target)) {
      rootLength = 1;
      text.assign(1, '/');
      return;
    }
    std::size_t slash = text.rfind('/');
    std::size_t keep = slash == std::string::npos ? 0 : slash;
    text.resize(keep < rootLength ? rootLength : keep);
  }
};

// True for a link; an error when the component is missing, or is no folder yet more follows.
Result<bool> checkComponent(const std::string& path, bool hasMore) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) {
    return Error::wrap("lstat " + path, Error::fromErrno(errno));
  }
  if (S_ISLNK(status.st_mode)) return true;
  if (!S_ISDIR(status.st_mode) && hasMore) return Error::wrap(path, Error::fromErrno(ENOTDIR));
  return false;
}

Result<std::string> readLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return Error::wrap("readlink " + path, Error::fromErrno(errno));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

Result<std::string> evalSymlinks(std::string_view input) {
  std::string pending(input);  // what is still to walk; link targets are spliced in front
  Resolved resolved;
  resolved.rootLength = isAbsolute(pending) ? 1 : 0;
  resolved.text = pending.substr(0, resolved.rootLength);
  int links = 0;
  std::size_t start = resolved.rootLength;
  while (start < pending.size()) {
    std::size_t end = std::min(pending.find('/', start), pending.size());
    std::string_view component = std::string_view(pending).substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      resolved.climb();
      continue;
    }
    resolved.append(component);
    Result<bool> isLink = checkComponent(resolved.text, start < pending.size());
    if (!isLink) return isLink.error();
    if (!*isLink) continue;
    if (++links > kMaxLinks) {
      return Error::withText(fmt::format("{}: too many links", input), Error::fromErrno(ELOOP));
    }
    Result<std::string> target = readLink(resolved.text);
    if (!target) return target.error();
    resolved.replaceLastWith(*target);
    pending = std::move(*target) + (start < pending.size() ? pending.substr(end) : "");
    start = 0;
  }
  return cleanPath(resolved.text);
}

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolute(path)) return cleanPath(path);
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Error::wrap("getcwd", Error::fromErrno(errno));
    buffer.resize(buffer.size() * 2);
  }
  return joinPath(buffer.data(), path);
}

}  // namespace vesnaro::fs
