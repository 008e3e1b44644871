// The check's report as text, one finding a line and the counts last, or as one JSON document.
#pragma once

#include <string>
#include <string_view>

#include "check/findings.hpp"

namespace vesnaro::check {

// "error: PATH: reason", "warning: PATH:LINE: TARGET: reason", then the counts line.
std::string formatText(const CheckReport& report);
std::string formatJson(const CheckReport& report);

}  // namespace vesnaro::check
