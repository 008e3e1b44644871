// Pieces of a response head: status texts, the Date field and field serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "headers.hpp"

namespace vesnaro::http {

// The reason phrase for a status line ("Not Found"); empty for codes the table does not name.
// The phrases are the older ones most servers still send, from before RFC 9110 renamed a few
// (413 is "Request Entity Too Large", not "Content Too Large"); clients ignore them (RFC 9112
// section 4).
std::string_view statusText(int code);
// 1xx, 204 and 304 responses never carry content (RFC 9112 section 6.3).
bool bodyAllowedForStatus(int code);
// The current time as IMF-fixdate, formatted at most once per second per thread.
std::string_view currentHttpDate();
// A Content-Length value: digits only, no sign, no overflow.
std::optional<std::uint64_t> parseContentLength(std::string_view value);

// "HTTP/1.x CODE TEXT\r\n" then the fields, with names that are not tokens dropped and line
// breaks in values turned to spaces so no field can smuggle in another.
void appendStatusLine(std::string& out, int minorVersion, int code);
void appendFields(std::string& out, const Headers& fields);
void appendField(std::string& out, std::string_view name, std::string_view value);

}  // namespace vesnaro::http
