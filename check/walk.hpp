// The walk over a work folder: every entry judged as a request for it would be, with the reason
// for each one the launcher never serves, and an index of the names met for the references.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check/findings.hpp"
#include "lib/error.hpp"
#include "src/server.hpp"

namespace vesnaro::check {

inline constexpr int kMaxDepth = 64;

// How a request opens a servable path below root.
using ServedFileOpener = Result<launcher::ServedFile> (*)(std::string_view root,
                                                          std::string_view requestedPath);

// Every name below the work folder, relative to it, as the walk met it.
struct WorkIndex {
  std::string root;  // absolute, links resolved
  // The launcher's own open. Where the file system ignores case (macOS's usual one), it also
  // opens a name spelt otherwise, which the index then tells apart.
  ServedFileOpener open = &launcher::openServedFile;
  std::set<std::string, std::less<>> names;
  std::map<std::string, std::string, std::less<>> byLowerCase;  // the first name of each spelling

  void add(const std::string& path);
  // A name that exists and differs from path only in the case of its letters.
  std::optional<std::string> caseVariant(std::string_view path) const;
};

struct ServedEntry {
  std::string path;
  std::string type;  // the Content-Type the launcher sends it with
};

struct Walk {
  WorkIndex index;
  std::vector<Finding> findings;
  std::vector<ServedEntry> served;  // in walk order
  std::size_t neverServed = 0;      // everything that is not a folder and not served
};

Walk walkWork(const std::string& root);

// Why a path that breaks a rule is refused, with a hint when only the case of a letter is wrong.
std::string ruleReason(std::string_view path, launcher::PathRule rule);
// Why an open of a servable path fails ("missing" when nothing is there); openServedFile's
// errors and the rooted open's.
std::string openReason(const Error& error);

}  // namespace vesnaro::check
