#include "resolve.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
  void dropLast() {
    std::size_t slash = text.rfind('/');
    std::size_t keep = slash == std::string::npos ? 0 : slash;
    text.resize(keep < rootLength ? rootLength : keep);
  }
};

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
    std::size_t end = pending.find('/', start);
    if (end == std::string::npos) end = pending.size();
    std::string_view component = std::string_view(pending).substr(start, end - start);
    std::size_t next = end + 1;
    if (component.empty() || component == ".") {
      start = next;
      continue;
    }
    if (component == "..") {
      resolved.climb();
      start = next;
      continue;
    }
    resolved.append(component);
    struct stat status {};
    if (::lstat(resolved.text.c_str(), &status) != 0) {
      return Error::wrap("lstat " + resolved.text, Error::fromErrno(errno));
    }
    if (!S_ISLNK(status.st_mode)) {
      if (!S_ISDIR(status.st_mode) && next < pending.size()) {
        return Error::wrap(resolved.text, Error::fromErrno(ENOTDIR));
      }
      start = next;
      continue;
    }
    if (++links > kMaxLinks) {
      return Error::withText(fmt::format("{}: too many links", input), Error::fromErrno(ELOOP));
    }
    Result<std::string> target = readLink(resolved.text);
    if (!target) return target.error();
    std::string rest = next < pending.size() ? pending.substr(end) : std::string();
    if (isAbsolute(*target)) {
      resolved.rootLength = 1;
      resolved.text.assign(1, '/');
    } else {
      resolved.dropLast();
    }
    pending = std::move(*target) + rest;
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
