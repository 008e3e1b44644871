// One reference judged as the browser and the launcher together would answer it: resolved like
// a URL, sent as a request path, and refused, missing, or served with a type the browser may
// refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "check/scan/scan.hpp"
#include "check/walk.hpp"

namespace vesnaro::check {

struct Judgement {
  enum class Verdict {
    kIgnored,   // not a reference to judge: a fragment, data:, a JSON value that is no path
    kExternal,  // needs the network
    kBare,      // a bare module name, which only an import map resolves
    kServed,
    kFailing,
  };
  Verdict verdict = Verdict::kIgnored;
  std::string reason;  // for every verdict but kIgnored and kServed
};

// referrer is the scanned file's path below the work folder.
Judgement judgeReference(const WorkIndex& work, std::string_view referrer,
                         const ScannedReference& reference);

// The request path a browser sends for target found in a file at referrer (relative to the
// work folder): fragment and query dropped, backslashes as slashes, dot segments applied
// (never above the top), percent escapes still in place; it begins with "/".
std::string resolveUrlPath(std::string_view referrer, std::string_view target);

}  // namespace vesnaro::check
