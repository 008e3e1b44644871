// writeAll: every byte of a text to a descriptor, or the reason it could not be written.
#pragma once

#include <string_view>

#include "error.hpp"

namespace vesnaro {

// Writes text to fd with write(2), again after EINTR and after a short write, so a text that
// fits the descriptor goes in one call. Errors: the system's (EPIPE, ENOSPC, EBADF, ...).
Status writeAll(int fd, std::string_view text);

}  // namespace vesnaro
