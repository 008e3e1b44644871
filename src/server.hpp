// The static file service: fileHandler builds the innermost handler, which serves only the
// allow-list of the work directory and answers every refusal with the same 404.
#pragma once

#include <string_view>

#include "lib/error.hpp"
#include "lib/http/handler.hpp"

namespace vesnaro::launcher {

// Resolves workDirectory (links, then absolute) and checks that it holds a non-empty regular
// index.html; the handler then serves GET and HEAD below it.
Result<http::HandlerPtr> fileHandler(std::string_view workDirectory);

// The request URL's decoded path without its one leading "/"; "index.html" when nothing is left.
std::string_view requestedPath(std::string_view urlPath);

// Whether a requested path passes the segment rules (no empty segment, none starting with ".",
// no backslash or colon) and the allow-list ("assets/..." or "static/...", or a top-level file).
bool isServablePath(std::string_view requestedPath);

}  // namespace vesnaro::launcher
