// The author's check's import map reader over any bytes, and the resolution of a specifier
// through what it read: every note points inside the text, a map with an error resolves nothing,
// a path of the work comes out normalised (no dot segment, never above the top), and an exact
// key of a map without scopes resolves to its own address.
// Input: the map's text, a NUL, then the specifier.
#include <cstdint>
#include <string>
#include <string_view>

#include "check/import_map.hpp"
#include "fuzz/support.hpp"

namespace {

using vesnaro::fuzz::fail;
using namespace vesnaro::check;

bool isNormalPath(std::string_view url) {
  if (!url.starts_with('/') || url.starts_with("//")) return true;  // not a path of the work
  for (std::string_view dots : {"/./", "/../"}) {
    if (url.find(dots) != std::string_view::npos) return false;
  }
  return !url.ends_with("/.") && !url.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  std::string specifier(nul == std::string_view::npos ? "" : input.substr(nul + 1));
  ParsedImportMap parsed = parseImportMap(text);
  bool hasError = false;
  for (const ImportMapNote& note : parsed.notes) {
    if (note.offset > text.size()) fail("a note outside the map's text", text);
    hasError = hasError || note.isError;
  }
  if (hasError && !parsed.map.isEmpty()) fail("a map with an error still maps", text);
  for (std::string_view base : {"/", "/assets/js/main.js"}) {
    ModuleResolution resolved = resolveModuleSpecifier(parsed.map, specifier, base);
    if (resolved.url && !isNormalPath(*resolved.url)) fail("a path not normalised", *resolved.url);
    if (!resolved.url && resolved.failure.empty()) fail("no URL and no reason", specifier);
  }
  auto exact = parsed.map.imports.find(specifier);
  if (parsed.map.scopes.empty() && exact != parsed.map.imports.end() && exact->second) {
    ModuleResolution resolved = resolveModuleSpecifier(parsed.map, specifier, "/");
    if (resolved.url != exact->second) fail("an exact key resolved elsewhere", specifier);
  }
  return 0;
}
