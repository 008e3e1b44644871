// Content sniffing after the WHATWG MIME Sniffing standard, over at most kSniffLength bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesnaro::mime {

inline constexpr std::size_t kSniffLength = 512;

// The media type for data (only its first kSniffLength bytes are looked at); never empty,
// "application/octet-stream" when nothing matches.
std::string_view sniffContentType(std::string_view data);

}  // namespace vesnaro::mime
