// Import maps read and applied as the browser does, over maps written to show each rule.
#include "check/import_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesnaro::check {
namespace {

// Parses import map text with parseImportMap, then checks either what resolveModuleSpecifier makes
// of a specifier or which note comes back for broken text. Both groups run from tables whose row
// names become test name suffixes, so a name must be unique in its table and hold only letters,
// digits and underscores. The map below serves all the resolve rows, so changing one entry can
// shift the expected URL of several.
constexpr const char* kMap = R"({
  "imports": {
    "three": "./vendor/three.js",
    "three/": "./vendor/three/",
    "three/addons/": "./vendor/addons/",
    "./app/old.js": "./app/new.js",
    "https://cdn.example/lib.js": "/vendor/lib.js",
    "data:text/javascript,": "/vendor/no.js"
  },
  "scopes": {
    "/vendor/": {"three": "./vendor/three-scoped.js"},
    "/app/main.js": {"three": "/vendor/three-main.js"}
  }
})";

struct ResolveCase {
  const char* name;
  const char* specifier;
  // Path of the importing module: it selects the scope, and "./" and "../" specifiers resolve
  // against it.
  const char* base;
  const char* url;  // nullptr: not resolved
};
// GoogleTest finds this overload by the row's type and prints the name instead of the struct's raw
// bytes.
void PrintTo(const ResolveCase& row, std::ostream* out) { *out << row.name; }

// "three/addons/a.js" starts with both "three/" and "three/addons/"; the longer key wins, where
// the shorter would give /vendor/three/addons/a.js. "./old.js" imported by /app/x.js first becomes
// /app/old.js, and only then matches the "./app/old.js" key.
const ResolveCase kResolveCases[] = {
    {"exact_key", "three", "/app/x.js", "/vendor/three.js"},
    {"prefix_key", "three/math/v.js", "/app/x.js", "/vendor/three/math/v.js"},
    {"longer_prefix_first", "three/addons/a.js", "/app/x.js", "/vendor/addons/a.js"},
    {"scope_by_folder", "three", "/vendor/deep/y.js", "/vendor/three-scoped.js"},
    {"scope_by_exact_module", "three", "/app/main.js", "/vendor/three-main.js"},
    {"scope_falls_back_to_imports", "three/addons/b.js", "/vendor/y.js", "/vendor/addons/b.js"},
    {"relative_specifier_remapped", "./old.js", "/app/x.js", "/app/new.js"},
    {"relative_specifier_unmapped", "../lib/z.js", "/app/x.js", "/lib/z.js"},
    {"absolute_url_remapped", "https://cdn.example/lib.js", "/", "/vendor/lib.js"},
    {"absolute_url_unmapped", "https://cdn.example/other.js", "/", "https://cdn.example/other.js"},
    {"no_prefix_match_for_a_non_special_url", "data:text/javascript,export{}", "/",
     "data:text/javascript,export{}"},
    {"prefix_needs_its_slash", "threex", "/", nullptr},
    {"unmapped_bare", "react", "/", nullptr},
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};
TEST_P(Resolve, AsTheBrowserDoes) {
  ParsedImportMap parsed = parseImportMap(kMap);
  ASSERT_TRUE(parsed.notes.empty()) << parsed.notes.front().message;
  const ResolveCase& row = GetParam();
  ModuleResolution resolved = resolveModuleSpecifier(parsed.map, row.specifier, row.base);
  if (row.url == nullptr) {
    EXPECT_EQ(resolved.url, std::nullopt);
    EXPECT_EQ(resolved.failure, "bare module specifier that no import map of the page resolves");
  } else {
    EXPECT_EQ(resolved.url, row.url) << resolved.failure;
  }
}
INSTANTIATE_TEST_SUITE_P(All, Resolve, ::testing::ValuesIn(kResolveCases),
                         [](const auto& i) { return std::string(i.param.name); });

// "a" is in both maps and keeps its first target, while "b", new in the second, is added.
TEST(ImportMapMerge, EarlierMapsKeepTheirKeys) {
  ImportMap merged = parseImportMap(R"({"imports": {"a": "/a1.js"}})").map;
  merged.merge(parseImportMap(R"({"imports": {"a": "/a2.js", "b": "/b.js"}})").map);
  EXPECT_EQ(resolveModuleSpecifier(merged, "a", "/").url, "/a1.js");
  EXPECT_EQ(resolveModuleSpecifier(merged, "b", "/").url, "/b.js");
}

struct MalformedCase {
  const char* name;
  const char* text;
  std::size_t offset;
  const char* message;
};
void PrintTo(const MalformedCase& row, std::ostream* out) { *out << row.name; }

// Offsets count from zero in the text after C++ escapes are undone, so the tab in
// raw_tab_in_string is one byte, at 3. A trailing comma is reported at the bracket after it (26,
// with the comma at 25), and an unclosed string at its opening quote.
const MalformedCase kMalformedCases[] = {
    {"empty", "", 0, "the JSON ends early"},
    {"trailing_comma", "{\"imports\": {\"a\": \"/a.js\",}}", 26,
     "a trailing comma before \"}\" in an object"},
    {"array_trailing_comma", "{\"x\": [1,]}", 9, "a trailing comma before \"]\" in an array"},
    {"single_quotes", "{'imports': {}}", 1, "a JSON key must be a string"},
    {"text_after", "{} x", 3, "text after the JSON value"},
    {"unclosed_string", "{\"imports\": {\"a\": \"/a.js}}", 18, "a JSON string is never closed"},
    {"raw_tab_in_string", "{\"a\tb\": 1}", 3, "a control character inside a JSON string"},
    {"leading_zero", "{\"n\": 01}", 6, "a malformed JSON number"},
    {"not_an_object", "[1, 2.5e3, true, null]", 0, "not a JSON object"},
    {"imports_not_an_object", "{\"imports\": \"x\"}", 12, "\"imports\" is not an object"},
    {"scope_not_an_object", "{\"scopes\": {\"/a/\": 1}}", 19, "scope \"/a/\" is not an object"},
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};
TEST_P(Malformed, IsOneErrorWhereItBreaks) {
  ParsedImportMap parsed = parseImportMap(GetParam().text);
  // Stops the test on a wrong count, because the lines below index the first note.
  ASSERT_EQ(parsed.notes.size(), 1u);
  EXPECT_TRUE(parsed.notes[0].isError);
  EXPECT_EQ(parsed.notes[0].offset, GetParam().offset);
  EXPECT_EQ(parsed.notes[0].message, GetParam().message);
  // Entries read before the fault are dropped too: in trailing_comma, "a" is complete by then and
  // still must not survive.
  EXPECT_TRUE(parsed.map.isEmpty());
}
INSTANTIATE_TEST_SUITE_P(All, Malformed, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vesnaro::check
