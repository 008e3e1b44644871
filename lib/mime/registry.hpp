// The process-wide media-type registry: extension -> media type, filled once on first use from
// built-in entries and the system's type lists. Safe for concurrent lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../error.hpp"

namespace vesnaro::mime {

// Registers type for ext (with its leading dot), stored as written and in lower case.
// Fails when ext does not begin with "." or type is not a media type.
Status addExtensionType(std::string_view ext, std::string_view type);
// Exact extension first, then lower case; nullopt when unknown.
std::optional<std::string> typeByExtension(std::string_view ext);

// Where the registry looks for system lists on first use; tests may replace these before
// the first use (setSystemListPaths also resets the registry to "not yet filled").
struct SystemListPaths {
  std::vector<std::string> globs2;     // the first openable one is read, never replacing
  std::vector<std::string> mimeTypes;  // read only when no globs2 opened; later ones replace
};
SystemListPaths defaultSystemListPaths();
void setSystemListPaths(SystemListPaths paths);

}  // namespace vesnaro::mime
