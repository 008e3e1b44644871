// The plain-text error response shared by every handler.
#pragma once

#include <string_view>

#include "handler.hpp"

namespace vesnaro::http {

// Writes status with a text/plain body of message and one line feed, dropping any
// Content-Length already set and adding "X-Content-Type-Options: nosniff".
Task<void> writeError(ResponseWriter& writer, int status, std::string_view message);
// 404 "404 page not found".
Task<void> notFound(ResponseWriter& writer);

}  // namespace vesnaro::http
