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
// "/" first; on Windows also a drive ("C:/") or a share ("//host/").
bool isAbsolute(std::string_view path);

// A name Windows never opens as itself: a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$,
// CONOUT$, in any case, with or without an extension), a name ending in a dot or a space (Windows
// drops them and opens another file), or one holding a character Windows refuses or reads as a
// wildcard or a stream. Text only, so every system can judge a work for Windows.
bool isWindowsHazardName(std::string_view segment);

}  // namespace vesnaro::fs
