/*
 * Reads a system type list whole and cuts it into pairs of extension and type. A list passes
 * through openTypeList, readTypeList and then the parser for its format. The parsers walk string
 * views that the helpers shorten from the front, and copy text only when an entry is stored.
 * Entries keep the order of the lines, which matters to a caller that lets the first or the last
 * duplicate win.
 */
#include "type_lists.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesnaro::mime {
namespace {

// Calls fn with each line of text, without its line feed or a carriage return before it.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed has end at npos, where end + 1 would wrap to 0 and the loop
    // would never advance.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

bool hasOverlongLine(std::string_view text) {
  while (true) {
    std::size_t end = text.find('\n');
    // For the last line end is npos, so the size of what remains is measured instead. A line of
    // exactly kMaxListLine bytes still passes.
    if (std::min(end, text.size()) > kMaxListLine) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

// The text of rest up to separator; rest loses it and the separator.
std::string_view takeField(std::string_view& rest, char separator) {
  // Without a separator the whole rest is the field; once rest is used up, further fields come
  // back empty.
  std::size_t end = rest.find(separator);
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return field;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// An empty result means that no word is left, which is how parseMimeTypes ends its loop.
std::string_view takeWord(std::string_view& rest) {
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && !isBlank(rest[n])) ++n;
  std::string_view word = rest.substr(0, n);
  rest.remove_prefix(n);
  return word;
}

}  // namespace

Result<UniqueFd> openTypeList(const std::string& path) {
#ifdef _WIN32
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_BINARY | O_NOINHERIT));
#else
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
#endif
  if (!fd) return Error::fromErrno(errno);
  return fd;
}

Result<std::string> readTypeList(const UniqueFd& file) {
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::wrap("read", Error::fromErrno(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (hasOverlongLine(text)) return Error::make("line too long");
  return text;
}

std::vector<ListEntry> parseGlobs2(std::string_view text) {
  std::vector<ListEntry> entries;
  forEachLine(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    takeField(line, ':');  // weight: the file lists higher weights first, and the first entry wins
    // "50:image/png:*.png" yields the type "image/png" and the extension ".png"; flags after a
    // third colon stay unread in line.
    std::string_view type = takeField(line, ':');
    std::string_view glob = takeField(line, ':');
    if (glob.size() < 3 || glob.substr(0, 2) != "*.") return;
    // The search starts after the leading star, so "*.tar.gz" is kept while "*.r[0-9]" is dropped
    // as a pattern rather than an extension.
    if (glob.find_first_of("*?[", 1) != std::string_view::npos) return;
    entries.push_back({std::string(glob.substr(1)), std::string(type)});
  });
  return entries;
}

#ifndef _WIN32
std::vector<ListEntry> systemRegistryTypes() { return {}; }
#endif

std::vector<ListEntry> parseMimeTypes(std::string_view text) {
  std::vector<ListEntry> entries;
  forEachLine(text, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::string_view type = takeWord(line);
    // "image/jpeg jpeg jpg" gives ".jpeg" and ".jpg" with the same type. A blank line, a pure
    // comment or a type without extensions gives nothing.
    for (std::string_view ext = takeWord(line); !ext.empty(); ext = takeWord(line)) {
      entries.push_back({"." + std::string(ext), std::string(type)});
    }
  });
  return entries;
}

}  // namespace vesnaro::mime
