// The IPv4 stream socket every listener and client here starts from.
#pragma once

#include "../error.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::net {

// Close-on-exec (no child started later inherits it) and non-blocking. Failures name their
// step: "socket: ..." or "setnonblock: ...".
Result<UniqueFd> openStreamSocket();

}  // namespace vesnaro::net
