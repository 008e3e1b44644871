// Symbolic-link resolution and absolute paths for whole path texts, through the system's
// ordinary (link-following) lookups.
#pragma once

#include <string>
#include <string_view>

#include "../error.hpp"

namespace vesnaro::fs {

// The path with every symbolic link resolved one component at a time from the start (relative
// paths from the current directory), "." dropped and ".." applied to what was resolved so far,
// cleaned. A relative path stays relative. Errors: "lstat PATH: description" with the path up
// to the failing component, "PATH: not a directory" for a non-folder followed by more
// components, "PATH: too many links" after more than kMaxLinks links.
Result<std::string> evalSymlinks(std::string_view path);

// The path joined to the current directory when relative, then cleaned.
Result<std::string> absolutePath(std::string_view path);

inline constexpr int kMaxLinks = 255;

}  // namespace vesnaro::fs
