/*
 * Works on path text alone. cleanPath sets the root aside, has cleanElements reduce the rest to a
 * stack of elements and joins those again; parentDir and joinPath build their text and leave the
 * tidying to cleanPath. isWindowsHazardName stands apart and judges a single name.
 */
#include "path.hpp"

#include <vector>

namespace vesnaro::fs {

namespace {

// Splits at "/" and keeps the elements that survive lexical cleaning.
std::vector<std::string_view> cleanElements(std::string_view path, bool rooted) {
  // These views point into path, so its text must outlive the result.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "a/../../b" pushes and pops "a", then keeps the second ".." and gives "../b"; with a root
      // that ".." is dropped, so "/a/../../b" gives "/b".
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
  // What no ".." climbs above: "/", or on Windows a drive's "C:/".
  std::string_view root = !isAbsolute(path) ? "" : path.front() == '/' ? "/" : path.substr(0, 3);
  std::vector<std::string_view> kept = cleanElements(path.substr(root.size()), !root.empty());
  std::string out(root);
  out.reserve(path.size());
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
  // The slash stays in, so that "/a" gives "/"; without it the text would be empty and clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not the "." that cleanPath would make of it.
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined += a;
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

bool isAbsolute(std::string_view path) {
#ifdef _WIN32
  bool isDrive = path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
                 ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (isDrive) return true;
#endif
  return !path.empty() && path.front() == '/';
}

bool isWindowsHazardName(std::string_view segment) {
  if (segment.empty()) return false;
  if (segment.back() == '.' || segment.back() == ' ') return true;
  for (char c : segment) {
    // The cast matters where char is signed: the bytes of UTF-8 letters would be negative there
    // and pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return true;
    }
  }
  // Windows reads the device name before the first dot, with spaces before that dot dropped.
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // "nul .txt" has come down to "nul" by here and matches as "NUL".
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  // COM and LPT take a digit 1-9, or the superscripts 1-3 (UTF-8 C2 B9, C2 B2, C2 B3).
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    // The whole rest must match, so "COM1" is caught while "COM10" and "COMA" are not.
    std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    if (number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3") return true;
  }
  return false;
}

}  // namespace vesnaro::fs
