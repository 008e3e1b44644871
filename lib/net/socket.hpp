// The IPv4 stream socket every listener and client here starts from, and the one reading of
// the "A.B.C.D:PORT" addresses both take.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string_view>

#include "../error.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::net {

// Close-on-exec (no child started later inherits it) and non-blocking. Failures name their
// step: "socket: ..." or "setnonblock: ...".
Result<UniqueFd> openStreamSocket();

// A numeric IPv4 host, a colon and a decimal port of 0 to 65535; nullopt for anything else.
std::optional<sockaddr_in> parseIpv4Address(std::string_view hostPort);

}  // namespace vesnaro::net
