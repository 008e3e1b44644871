// The static file service: fileHandler builds the innermost handler, which serves only the
// allow-list of the work directory and answers every refusal with the same 404.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/http/handler.hpp"
#include "lib/unique_fd.hpp"

namespace vesnaro::launcher {

// Resolves workDirectory (links, then absolute) and checks that it holds a non-empty regular
// index.html; the handler then serves GET and HEAD below it.
Result<http::HandlerPtr> fileHandler(std::string_view workDirectory);

// The request URL's decoded path without its one leading "/"; "index.html" when nothing is left.
std::string_view requestedPath(std::string_view urlPath);

// The first rule a requested path breaks, checked segment by segment, then the allow-list
// ("assets/..." or "static/...", or a top-level file); kServable when it breaks none.
enum class PathRule {
  kServable,
  kEmptySegment,
  kHiddenSegment,
  kBackslashOrColon,
  kOutsideAllowList
};
PathRule checkRequestedPath(std::string_view requestedPath);
bool isServablePath(std::string_view requestedPath);

// The work directory as fileHandler holds it: links resolved, then made absolute.
Result<std::string> resolveWorkDirectory(std::string_view workDirectory);
// fileHandler's test of root's index.html (status following links): its start-up error, if any.
Status checkIndexFile(const std::string& root);

// A regular file as a GET of its requested path opens it, through the rooted open below root.
struct ServedFile {
  UniqueFd file;
  struct stat status{};
};
// Fails with pathRefused() when the path breaks a rule (nothing is opened), the rooted open's
// error, or notRegularFile() for a folder, pipe or other special file.
Result<ServedFile> openServedFile(std::string_view root, std::string_view requestedPath);
const Error& pathRefused();
const Error& notRegularFile();

}  // namespace vesnaro::launcher
