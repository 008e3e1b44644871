/*
 * Cleans a path by splitting it into elements, cancelling what ".." undoes and joining the rest
 * with single slashes. parentDir() and joinPath() only cut or concatenate text and leave the rules
 * to cleanPath(). The elements are views into the caller's path, so they must be copied out while
 * it lives.
 */
#include "path.hpp"

#include <vector>

namespace vesnaro::fs {

namespace {

// Splits at "/" and keeps the elements that survive lexical cleaning.
std::vector<std::string_view> cleanElements(std::string_view path, bool rooted) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // In "a/../../b" the first ".." removes "a" and the second is kept, giving "../b";
      // "/a/../../b" gives "/b", as nothing lies above the root.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  return kept;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool rooted = isAbsolute(path);
  std::vector<std::string_view> kept = cleanElements(path, rooted);
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string parentDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that the parent of "/a" is "/" rather than an empty text, which would
  // clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined += a;
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace vesnaro::fs
