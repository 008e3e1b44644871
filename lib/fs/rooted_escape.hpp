// What every system's rooted open (rooted_open.cpp, rooted_open_windows.cpp) reports for a path
// that leaves its root, in one text whatever the way out.
#pragma once

#include <string_view>

#include "../error.hpp"

namespace vesnaro::fs {

// "open RELATIVE: path escapes from its root", carrying why (absoluteLinkTarget() or
// climbAboveRoot()) for identity tests.
Error escapesRoot(std::string_view relative, const Error& why);

}  // namespace vesnaro::fs
