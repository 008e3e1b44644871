// What the author's check reports: findings about files and references, and the counts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesnaro::check {

enum class Severity { kError, kWarning };

struct Finding {
  Severity severity = Severity::kWarning;
  std::string path;    // relative to the work folder; "." for the folder itself
  int line = 0;        // of a reference in path, from 1; 0 when the finding is about path itself
  std::string target;  // the reference as written; empty when line is 0
  std::string reason;
};

struct Counts {
  std::size_t filesServed = 0;
  std::size_t filesNeverServed = 0;
  std::size_t referencesChecked = 0;
  std::size_t referencesFailing = 0;
};

struct CheckReport {
  std::vector<Finding> findings;
  Counts counts;

  bool hasError() const;
};

}  // namespace vesnaro::check
