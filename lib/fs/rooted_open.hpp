// openRooted: opens a relative path inside a directory so that neither a segment nor a
// symbolic link ever reaches outside it, not even for a moment while links are being swapped.
#pragma once

#include <string_view>

#include "../error.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::fs {

inline constexpr int kMaxRootedLinks = 8;

// What the rooted open's "path escapes from its root" carries, so a caller can tell the two
// ways out apart by identity (is()) while the text stays the same for both.
const Error& absoluteLinkTarget();  // a link whose target is absolute, inside root or not
const Error& climbAboveRoot();      // a ".." that would leave root, written or from a link

// Opens root (absolute) afresh, then relative below it one segment at a time, read-only,
// close-on-exec and non-blocking (a named pipe opens at once; regular files ignore the flag).
// Links are read and spliced in place of their segment, relative to the folder that holds
// them; an absolute target, a ".." above root or more than kMaxRootedLinks links fail.
// Empty and "." segments are skipped; a path that ends at a folder opens that folder.
Result<UniqueFd> openRooted(std::string_view root, std::string_view relative);

// The same through the segment walk alone, without the kernel's one-call resolution that
// openRooted tries first where it has it; the two must agree, which tests check.
Result<UniqueFd> openRootedByWalk(std::string_view root, std::string_view relative);

}  // namespace vesnaro::fs
