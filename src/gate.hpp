// The local request gate: only the service address as host, and no foreign Origin.
#pragma once

#include <string>

#include "lib/http/handler.hpp"

namespace vesnaro::launcher {

// Refuses with 403 "Local origin required" unless the host is exactly serviceAddress and the
// first Origin value is absent, empty or exactly "http://" + serviceAddress.
http::HandlerPtr localHandler(std::string serviceAddress, http::HandlerPtr next);

}  // namespace vesnaro::launcher
