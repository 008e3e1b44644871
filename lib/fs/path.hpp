// Path text operations that never touch the file system, with "/" as the separator.
#pragma once

#include <string>
#include <string_view>

namespace vesnaro::fs {

// Lexical clean: runs of "/" become one, "." elements go, ".." removes the element before it
// (unless that is ".." too), ".." right after a leading "/" goes, a trailing "/" goes (unless
// the path is "/"); an empty result becomes ".".
std::string cleanPath(std::string_view path);
// Everything up to and including the last "/", cleaned; "." when there is no "/".
std::string parentDir(std::string_view path);
// a + "/" + b, cleaned; an empty part is skipped.
std::string joinPath(std::string_view a, std::string_view b);
bool isAbsolute(std::string_view path);

}  // namespace vesnaro::fs
