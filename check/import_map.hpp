// The page's import maps, read and applied as a browser does: "imports" and "scopes", the
// longest matching key first, a key ending in "/" matching every specifier it prefixes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesnaro::check {

// Keys and addresses are URLs: a path of the work ("/assets/x.js", escapes in place, query and
// fragment dropped) or an absolute URL ("https://cdn.example/x.js"). Keys that are no URL stay as
// written (bare names such as "three" or "three/").
// Descending order puts a longer key before every key that prefixes it.
using SpecifierMap = std::map<std::string, std::optional<std::string>, std::greater<>>;

struct ImportMap {
  SpecifierMap imports;  // an address of nullopt blocks what its key matches
  std::map<std::string, SpecifierMap, std::greater<>> scopes;

  bool isEmpty() const { return imports.empty() && scopes.empty(); }
  // A later map adds only the keys an earlier one left free.
  void merge(const ImportMap& later);
};

// What the browser would say about a map: an error leaves the whole map out, a warning one entry.
struct ImportMapNote {
  std::size_t offset = 0;  // in the map's text
  bool isError = false;
  std::string message;
};

struct ParsedImportMap {
  ImportMap map;
  std::vector<ImportMapNote> notes;
};

ParsedImportMap parseImportMap(std::string_view text);

// The URL a specifier stands for when it is one ("/x", "./x", "../x" against base, or an absolute
// URL), in the form of the keys; nullopt for a bare name.
std::optional<std::string> urlLikeSpecifier(std::string_view specifier, std::string_view base);

struct ModuleResolution {
  std::optional<std::string> url;  // the URL fetched, in the form of the keys
  std::string failure;             // why there is none
};

// A module's specifier met in a module at base (the page: "/").
ModuleResolution resolveModuleSpecifier(const ImportMap& map, std::string_view specifier,
                                        std::string_view base);

}  // namespace vesnaro::check
