// One reference judged as the browser and the launcher together would answer it: resolved like
// a URL, sent as a request path, and refused, missing, or served with a type the browser may
// refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "check/import_map.hpp"
#include "check/scan/scan.hpp"
#include "check/walk.hpp"

namespace vesnaro::check {

struct Judgement {
  enum class Verdict {
    kIgnored,   // not a reference to judge: a fragment, data:, a JSON value that is no path
    kExternal,  // needs the network
    kServed,
    kFailing,
  };
  Verdict verdict = Verdict::kIgnored;
  std::string reason;  // for every verdict but kIgnored and kServed
  std::string kind;    // the reason's class, as findings are summed up: "missing", "refused", ...
  std::string path;    // kServed: the file served, below the work folder; empty for the session
};

// referrer is the scanned file's path below the work folder; importMap, the page's, applies to
// module specifiers.
Judgement judgeReference(const WorkIndex& work, std::string_view referrer,
                         const ScannedReference& reference,
                         const ImportMap& importMap = ImportMap{});

// The request path a browser sends for target found in a file at referrer (relative to the
// work folder): fragment and query dropped, backslashes as slashes, dot segments applied
// (never above the top), percent escapes still in place; it begins with "/".
std::string resolveUrlPath(std::string_view referrer, std::string_view target);

}  // namespace vesnaro::check
