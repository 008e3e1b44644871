// The check's report as text, one finding a line and the counts last, or as one JSON document.
#pragma once

#include <string>
#include <string_view>

#include "check/findings.hpp"

namespace vesnaro::check {

// "error: PATH: reason", "warning: PATH:LINE: TARGET: reason", then the counts line.
std::string formatText(const CheckReport& report);
std::string formatJson(const CheckReport& report);

// A JSON string literal (RFC 8259 section 7): quotes, backslashes and control characters
// escaped, and every byte that is not UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace vesnaro::check
