// A minimal HTTP/1.1 client: one GET under an overall time limit, direct connection (no proxy).
#pragma once

#include <chrono>
#include <string_view>

#include "../error.hpp"

namespace vesnaro::net {

// GETs an "http://HOST:PORT/path" URL with a numeric IPv4 host and returns the response status
// once the head has arrived; the body is not read. limit covers connect, send and the head.
// userAgent names the caller in a User-Agent field; empty sends none.
Result<int> getStatus(std::string_view url, std::chrono::milliseconds limit,
                      std::string_view userAgent = {});

}  // namespace vesnaro::net
