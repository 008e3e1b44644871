// The system's type lists: reading a list file whole, and the entries of its two formats.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "../error.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::mime {

// A longer line marks a file that is no type list; the whole list is then skipped.
inline constexpr std::size_t kMaxListLine = 64 * 1024;

struct ListEntry {
  std::string extension;  // with its leading dot
  std::string type;       // as the list writes it, not yet parsed
};

// Fails with the system's reason when path cannot be opened for reading.
Result<UniqueFd> openTypeList(const std::string& path);
// The whole text; fails on a read error or a line longer than kMaxListLine.
Result<std::string> readTypeList(const UniqueFd& file);

// Shared MIME-info glob lines "weight:type:glob[:flags]"; only globs "*.ext" count.
std::vector<ListEntry> parseGlobs2(std::string_view text);
// mime.types lines: a type, then its extensions without dots; "#" starts a comment.
std::vector<ListEntry> parseMimeTypes(std::string_view text);

// Windows' list: the registry's "Content Type" values of HKEY_CLASSES_ROOT\.ext, read at each
// call. Empty on every other system, whose lists are files.
std::vector<ListEntry> systemRegistryTypes();

}  // namespace vesnaro::mime
