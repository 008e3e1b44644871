// The session heartbeat stream at /__vesnaro/session: one ready event, then a comment every
// period until the service context or the request ends.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/context.hpp"
#include "lib/http/handler.hpp"

namespace vesnaro::launcher {

inline constexpr std::string_view kSessionPath = "/__vesnaro/session";
inline constexpr std::string_view kReadyEvent = "data: vesnaro-session-ready\n\n";
inline constexpr std::string_view kHeartbeat = ": alive\n\n";
inline constexpr std::chrono::nanoseconds kHeartbeatPeriod = std::chrono::seconds(2);

// Answers the session path itself and hands every other request to next unchanged.
http::HandlerPtr sessionHandler(http::HandlerPtr next, Context service,
                                std::chrono::nanoseconds period = kHeartbeatPeriod);

}  // namespace vesnaro::launcher
