// The check over small works, one per kind of fault, each with the exact report it gives.
#include "check/check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check/report.hpp"
#include "check/walk.hpp"
#include "lib/mime/registry.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::check {
namespace {

using vesnaro::testing::TempTree;

// Matches are taken from left to right, and at then steps past the inserted text, so a replacement
// that contains from is not replaced again: with from "a" and to "aa", "a" becomes "aa" and the
// next search starts at 2. from must not be empty: an empty match is found at each position and
// the loop would go on inserting.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The work is the tree's "work" folder: entries are below it, except those starting with "/",
// which are beside it; "<tree>" in an entry stands for the tree's absolute path.
class Work {
 public:
  // The notation in the tables below: "name=text" is a file with that text, "name/" a folder,
  // "name|" a pipe, "name -> target" a link, and a bare name a file whose text the case leaves
  // open.
  explicit Work(const std::vector<std::string>& entries) {
    for (std::string entry : entries) {
      // entry is the loop's own copy, so the case table stays as written. An absolute link needs
      // the real path, which is known only once the tree exists.
      replaceAll(entry, "<tree>", tree_.root());
      // "index.html=x" is added as "work/index.html=x", while "/outside.png" becomes "outside.png"
      // next to the work, where a link can try to reach it. "/work=x" therefore makes the work
      // itself a file.
      tree_.add(entry.starts_with('/') ? entry.substr(1) : "work/" + entry);
    }
    // With no entries nothing above has created the folder that root() names.
    if (entries.empty()) tree_.add("work/");
  }
  std::string root() const { return tree_.path("work"); }

  // The text report, the work's own path written "@".
  std::string report(const CheckOptions& options = {}) const {
    // Each call checks the folder as it is now, so a test may write files or change modes after
    // building the Work and still see the effect.
    std::string text = formatText(checkWork(root(), options));
    // The tree's place on disk is not known to the tables; with "@" in its stead the expected
    // reports can be plain literals.
    replaceAll(text, root(), "@");
    return text;
  }

 private:
  TempTree tree_;
};

// The machine's type lists must not change what a file is sent as.
class Check : public ::testing::Test {
 protected:
  // Runs before each test of this file, as the parameterised fixtures derive from Check. The
  // expected texts depend on it: a machine list with its own type for .jsx would change the "sent
  // as text/plain" lines.
  void SetUp() override { mime::setSystemListPaths({}); }
};

// One row of a table. name becomes part of the test's name, so it must be unique within its table
// and use only letters, digits and underscores. The pointers own nothing and are meant for
// literals. report is compared whole, so the order of findings and the closing counts are part of
// what a row fixes.
struct FixtureCase {
  const char* name;
  std::vector<std::string> entries;
  const char* report;
};
// GoogleTest finds this by argument-dependent lookup; without it, a failing row would be printed
// as the raw bytes of the struct.
void PrintTo(const FixtureCase& row, std::ostream* out) { *out << row.name; }

// A refused folder gets one warning, but the files in it are counted singly: js/, Build/ and
// config.json give three warnings and 4 files never served. An empty index.html is an error yet
// still counts as served. Pipes and broken links count as files never served, folders do not
// count, and nothing beside the work counts. In the chain of nine, l0 needs 9 links and fails
// while l1 needs 8 and is served, so 10 files are. Names that differ only in case need a
// case-sensitive file system.
const FixtureCase kWalkCases[] = {
    {"clean",
     {"index.html=<p>x</p>", "assets/a.png", "static/b.txt", "favicon.ico"},
     "4 files served, 0 files never served, 0 references checked, 0 references failing\n"},
    {"index_missing",
     {"assets/a.png"},
     "error: index.html: index.html is missing or empty in @\n"
     "1 file served, 0 files never served, 0 references checked, 0 references failing\n"},
    {"index_empty",
     {"index.html="},
     "error: index.html: index.html is missing or empty in @\n"
     "1 file served, 0 files never served, 0 references checked, 0 references failing\n"},
    {"work_is_a_file",
     {"/work=x"},
     "error: index.html: index.html is missing or empty in @\n"
     "error: .: open @: not a directory\n"
     "0 files served, 0 files never served, 0 references checked, 0 references failing\n"},
    {"index_is_a_folder",
     {"index.html/"},
     "error: index.html: index.html is missing or empty in @\n"
     "warning: index.html/: not a regular file\n"
     "0 files served, 0 files never served, 0 references checked, 0 references failing\n"},
    {"index_absolute_link",
     {"/real.html=<p>x</p>", "index.html -> <tree>/real.html"},
     "error: index.html: absolute link\n"
     "0 files served, 1 file never served, 0 references checked, 0 references failing\n"},
    {"outside_the_allow_list",
     {"index.html=x", "js/app.js", "Build/x.data", "Build/y.data", "config.json"},
     "warning: Build/: outside the allow-list\n"
     "warning: config.json: outside the allow-list\n"
     "warning: js/: outside the allow-list\n"
     "1 file served, 4 files never served, 0 references checked, 0 references failing\n"},
    {"case_differs",
     {"index.html=x", "Assets/a.png", "Index.html=y", "STATIC/b.png"},
     "warning: Assets/: outside the allow-list (case differs from assets)\n"
     "warning: Index.html: outside the allow-list (case differs from index.html)\n"
     "warning: STATIC/: outside the allow-list (case differs from static)\n"
     "1 file served, 3 files never served, 0 references checked, 0 references failing\n"},
    {"hidden",
     {"index.html=x", ".git/config", ".env", "assets/.DS_Store", "assets/.cache/x",
      "assets/ok.png"},
     "warning: .env: hidden segment\n"
     "warning: .git/: hidden segment\n"
     "warning: assets/.DS_Store: hidden segment\n"
     "warning: assets/.cache/: hidden segment\n"
     "2 files served, 4 files never served, 0 references checked, 0 references failing\n"},
    {"backslash_or_colon",
     {"index.html=x", "assets/a\\b.png", "assets/c:d.png", "static/e:f/g.png"},
     "warning: assets/a\\b.png: backslash or colon in name\n"
     "warning: assets/c:d.png: backslash or colon in name\n"
     "warning: static/e:f/: backslash or colon in name\n"
     "1 file served, 3 files never served, 0 references checked, 0 references failing\n"},
    {"links",
     {"index.html=x", "/outside.png", "static/real.png", "assets/to_real.png -> ../static/real.png",
      "assets/out.png -> ../../outside.png", "assets/abs.png -> <tree>/work/static/real.png",
      "assets/loop1 -> loop2", "assets/loop2 -> loop1", "assets/dangling.png -> gone.png",
      "assets/shared -> ../static"},
     "warning: assets/abs.png: absolute link\n"
     "warning: assets/dangling.png: link target missing\n"
     "warning: assets/loop1: link loop or more than 8 links\n"
     "warning: assets/loop2: link loop or more than 8 links\n"
     "warning: assets/out.png: link leaves the folder\n"
     "3 files served, 5 files never served, 0 references checked, 0 references failing\n"},
    {"nine_links_in_a_chain",
     {"index.html=x", "static/real.png", "assets/l0 -> l1", "assets/l1 -> l2", "assets/l2 -> l3",
      "assets/l3 -> l4", "assets/l4 -> l5", "assets/l5 -> l6", "assets/l6 -> l7", "assets/l7 -> l8",
      "assets/l8 -> ../static/real.png"},
     "warning: assets/l0: link loop or more than 8 links\n"
     "10 files served, 1 file never served, 0 references checked, 0 references failing\n"},
    {"not_regular_files",
     {"index.html=x", "assets/pipe|", "app-config.json/", "assets/img/"},
     "warning: app-config.json/: not a regular file\n"
     "warning: assets/pipe: not a regular file\n"
     "1 file served, 1 file never served, 0 references checked, 0 references failing\n"},
    {"link_to_a_pipe",
     {"index.html=x", "static/pipe|", "assets/p -> ../static/pipe"},
     "warning: assets/p: not a regular file\n"
     "warning: static/pipe: not a regular file\n"
     "1 file served, 2 files never served, 0 references checked, 0 references failing\n"},
};

// Check brings the SetUp and the one Test base; WithParamInterface adds only GetParam().
// TestWithParam would bring in a second Test base. Each table has a class of its own because
// GoogleTest ties a table to its tests by the class name.
class Walks : public Check, public ::testing::WithParamInterface<FixtureCase> {};
TEST_P(Walks, ReportEachFileNeverServed) {
  // The temporary Work lives to the end of the full expression, so its folder is still there while
  // report() reads it. The std::string on the left makes this a comparison of text, not of
  // pointers.
  EXPECT_EQ(Work(GetParam().entries).report(), GetParam().report);
}
// Names each test after its row, as in All/Walks.ReportEachFileNeverServed/hidden, so a single row
// can be picked with a filter and adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(All, Walks, ::testing::ValuesIn(kWalkCases),
                         [](const auto& i) { return std::string(i.param.name); });

// In from_the_page ten references are written but 7 are checked: the data: URL, the bare fragment
// and the external script are not counted. A resolved path follows in parentheses where it differs
// from the written one, as for ../img/none.png. The resolution row fixes the URL rules: %20 is
// decoded, a backslash works as a slash, "..", also as %2e%2e, is folded before the path rules see
// it, and climbing above the root stops there. Only %zz fails, so 1 of 6.
const FixtureCase kReferenceCases[] = {
    {"from_the_page",
     {"index.html=<link rel=\"stylesheet\" href=\"assets/s.css\">\n"
      "<script type=\"module\" src=\"js/app.js\"></script>\n"
      "<img src=\"assets/none.png\">\n"
      "<img src=\"assets/Logo.png\">\n"
      "<script src=\"https://cdn.example/x.js\"></script>\n"
      "<img src=\"/assets/pipe\">\n"
      "<img src=\"assets/dir/\">\n"
      "<img src=\"data:image/png;base64,AA\"><img src=\"#top\"><img "
      "src=\"./assets/dir/x.png?v=2\">",
      "assets/s.css=p{}", "js/app.js", "assets/logo.png", "assets/pipe|", "assets/dir/x.png"},
     "warning: assets/pipe: not a regular file\n"
     "warning: js/: outside the allow-list\n"
     "error: index.html:2: js/app.js: refused: outside the allow-list\n"
     "error: index.html:3: assets/none.png: missing\n"
     "error: index.html:4: assets/Logo.png: differs in case from assets/logo.png\n"
     "warning: index.html:5: https://cdn.example/x.js: external, needs the network\n"
     "error: index.html:6: /assets/pipe: refused: not a regular file (assets/pipe)\n"
     "error: index.html:7: assets/dir/: refused: empty segment\n"
     "4 files served, 2 files never served, 7 references checked, 5 references failing\n"},
    {"from_stylesheets",
     {"index.html=<link rel=stylesheet href=assets/css/a.css>",
      "assets/css/a.css=@import 'b.css';\nbody { background: url(../img/bg.png) }\n"
      ".x { background: url(../img/none.png) }\n@import \"plain.txt\";",
      "assets/css/b.css=p{}", "assets/css/plain.txt=p{}", "assets/img/bg.png",
      "js/x.css=a { b: url(none.png) }"},
     "warning: js/: outside the allow-list\n"
     "error: assets/css/a.css:3: ../img/none.png: missing (assets/img/none.png)\n"
     "error: assets/css/a.css:4: plain.txt: sent as text/plain; charset=utf-8, not css\n"
     "5 files served, 1 file never served, 5 references checked, 2 references failing\n"},
    {"from_modules",
     {"index.html=<script type=module src=assets/js/main.js></script>", "index.json={}",
      "assets/js/main.js=import { a } from './a.js';\nimport './gone.js';\n"
      "const m = import('../lib/m.mjs');\nnew URL('./w.wasm', import.meta.url);\n"
      "fetch('index.json');\nfetch('assets/data/none.json');\nimport * as T from 'three';\n"
      "import text from './x.txt';\nnew EventSource('/__vesnaro/session');\n"
      "fetch('/__vesnaro/session');",
      "assets/js/a.js", "assets/lib/m.mjs", "assets/js/x.txt=hello"},
     "error: assets/js/main.js:2: ./gone.js: missing (assets/js/gone.js)\n"
     "error: assets/js/main.js:4: ./w.wasm: missing (assets/js/w.wasm)\n"
     "error: assets/js/main.js:6: assets/data/none.json: missing\n"
     "error: assets/js/main.js:7: three: bare module specifier that no import map of the page "
     "resolves\n"
     "error: assets/js/main.js:8: ./x.txt: sent as text/plain; charset=utf-8, not javascript\n"
     "6 files served, 0 files never served, 10 references checked, 5 references failing\n"},
    {"from_top_level_json",
     {"index.html=<p>x</p>",
      "index.json={\"entry\": \"index.html\", \"files\": [\"assets/a.png\", \"assets/none.png\", "
      "\"assets/Case.png\"], \"title\": \"My Game\", \"version\": \"1.0.0\", \"type\": "
      "\"image/png\", \"notes\": \"notes.txt\"}",
      "app-config.json={\n  \"icon\": \"static/none.svg\"\n}", "assets/a.png", "assets/case.png",
      "assets/data.json={\"x\": \"assets/none.png\"}"},
     "error: app-config.json:2: static/none.svg: missing\n"
     "error: index.json:1: assets/none.png: missing\n"
     "error: index.json:1: assets/Case.png: differs in case from assets/case.png\n"
     "6 files served, 0 files never served, 5 references checked, 3 references failing\n"},
    {"types_the_browser_refuses",
     {"index.html=<script type=\"module\" src=\"assets/app.jsx\"></script>\n"
      "<link rel=\"stylesheet\" href=\"assets/style.txt\">\n"
      "<script src=\"assets/ok.mjs\"></script><link rel=stylesheet href=assets/OK.CSS>",
      "assets/app.jsx=let a = 1;", "assets/style.txt=p{}", "assets/ok.mjs", "assets/OK.CSS=p{}"},
     "error: index.html:1: assets/app.jsx: sent as text/plain; charset=utf-8, not javascript\n"
     "error: index.html:2: assets/style.txt: sent as text/plain; charset=utf-8, not css\n"
     "5 files served, 0 files never served, 4 references checked, 2 references failing\n"},
    {"through_links",
     {"index.html=<img src=\"assets/shared/a.png\"><img src=\"assets/out.png\">"
      "<img src=\"assets/loop\">",
      "/outside.png", "static/a.png", "assets/shared -> ../static",
      "assets/out.png -> ../../outside.png", "assets/loop -> loop"},
     "warning: assets/loop: link loop or more than 8 links\n"
     "warning: assets/out.png: link leaves the folder\n"
     "error: index.html:1: assets/out.png: refused: link leaves the folder\n"
     "error: index.html:1: assets/loop: refused: link loop or more than 8 links\n"
     "2 files served, 2 files never served, 3 references checked, 2 references failing\n"},
    {"resolution",
     {"index.html=<img src=\"assets/a%20b.png\"><img src=\"assets\\c.png\">"
      "<img src=\"assets/x/../d.png\"><img src=\"../../assets/e.png\"><img src=\"assets/%zz\">"
      "<img src=\"assets/%2e%2e/index.html\">",
      "assets/a b.png", "assets/c.png", "assets/d.png", "assets/e.png"},
     "error: index.html:1: assets/%zz: refused: malformed percent escape\n"
     "5 files served, 0 files never served, 6 references checked, 1 reference failing\n"},
};

class References : public Check, public ::testing::WithParamInterface<FixtureCase> {};
// The base depends on the kind of reference. In assets/js/main.js the import ./gone.js is looked
// up beside the module, as assets/js/gone.js, while fetch('assets/data/none.json') is looked up
// from the page. The session path gives no finding although the file rules would refuse it.
// Strings in index.json and app-config.json are judged, but those in assets/data.json are not, and
// "notes.txt" or "image/png" is not taken for a reference. Files that are never served, such as
// js/x.css, are not searched.
TEST_P(References, ReportEachFailingReference) {
  EXPECT_EQ(Work(GetParam().entries).report(), GetParam().report);
}
INSTANTIATE_TEST_SUITE_P(All, References, ::testing::ValuesIn(kReferenceCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Following starts at index.html and goes on through what it loads. In the first row that is two
// files from the page, a.js and engine.wasm through the modules, t.css and none.png through the
// stylesheets: 6 checked, 2 failing. In the second the page loads main.js alone, so 1 reference is
// checked; the faults in the other files become one warning for each kind. "missing" stands for 2
// findings in 2 files, ./gone.js in unused.js and none.png in unused.css.
const FixtureCase kReachCases[] = {
    {"through_modules_and_stylesheets",
     {"index.html=<script type=module src=assets/js/main.js></script>\n"
      "<link rel=stylesheet href=assets/css/s.css>",
      "assets/js/main.js=import { a } from './a.js';",
      "assets/js/a.js=export const a = new URL('./engine.wasm', import.meta.url);",
      "assets/css/s.css=@import 't.css';", "assets/css/t.css=a { b: url(none.png) }"},
     "error: assets/css/t.css:1: none.png: missing (assets/css/none.png)\n"
     "error: assets/js/a.js:1: ./engine.wasm: missing (assets/js/engine.wasm)\n"
     "5 files served, 0 files never served, 6 references checked, 2 references failing\n"},
    {"unreached_files_summed_up_by_kind",
     {"index.html=<script type=module src=assets/js/main.js></script>",
      "assets/js/main.js=export const x = 1;",
      "assets/lib/unused.js=import 'react';\nimport './gone.js';\nimport './Main.js';",
      "assets/lib/main.js=", "assets/lib/other.js=import 'vue'; fetch('https://x.example/a');",
      "assets/css/unused.css=a { b: url(none.png) }"},
     "warning: .: 2 findings in 2 files the page never reaches: missing (-all lists them)\n"
     "warning: .: 2 findings in 2 files the page never reaches: bare module specifier not "
     "resolved (-all lists them)\n"
     "warning: .: 1 finding in 1 file the page never reaches: external, needs the network (-all "
     "lists them)\n"
     "warning: .: 1 finding in 1 file the page never reaches: differs in case (-all lists them)\n"
     "6 files served, 0 files never served, 1 reference checked, 0 references failing\n"},
};

class Reach : public Check, public ::testing::WithParamInterface<FixtureCase> {};
// A fault in a file the page does not load must neither raise an error nor move the reference
// counts, since shipped libraries often hold such files.
TEST_P(Reach, OnlyWhatThePageReachesCounts) {
  Work work(GetParam().entries);
  EXPECT_EQ(work.report(), GetParam().report);
}
INSTANTIATE_TEST_SUITE_P(All, Reach, ::testing::ValuesIn(kReachCases),
                         [](const auto& i) { return std::string(i.param.name); });

// unused.js is served, but nothing on the page leads to it, so both of its faults count as
// unreached.
TEST_F(Check, AllListsUnreachedFindingsAsWarnings) {
  Work work({"index.html=<p>x</p>", "assets/lib/unused.js=import 'react';\nimport './gone.js';"});
  // With default options the same faults are summed up, and the result must hold no error.
  EXPECT_FALSE(checkWork(work.root()).hasError());
  // The flag is the -all that the summary lines name. Each finding now has its own line with file
  // and line number, but stays a warning: ./gone.js would be an error in a reached file. The
  // counts remain 0 checked and 0 failing.
  EXPECT_EQ(work.report(CheckOptions{true}),
            "warning: assets/lib/unused.js:1: react: bare module specifier that no import map of "
            "the page resolves (in a file the page never reaches)\n"
            "warning: assets/lib/unused.js:2: ./gone.js: missing (assets/lib/gone.js) (in a file "
            "the page never reaches)\n"
            "2 files served, 0 files never served, 0 references checked, 0 references failing\n");
}

const FixtureCase kImportMapCases[] = {
    {"mapped_specifiers_are_judged_where_they_lead",
     {"index.html=<script type=\"importmap\">\n"
      "{\"imports\": {\"three\": \"./assets/vendor/three.module.js\",\n"
      "  \"three/addons/\": \"./assets/vendor/addons/\", \"lib\": \"./assets/vendor/none.js\",\n"
      "  \"Case\": \"./assets/vendor/Three.module.js\", \"txt\": \"./assets/vendor/notes.txt\",\n"
      "  \"cdn\": \"https://cdn.example/x.js\"}}\n"
      "</script>\n"
      "<script type=\"module\" src=\"assets/js/main.js\"></script>",
      "assets/js/main.js=import * as THREE from 'three';\n"
      "import { OrbitControls } from 'three/addons/controls/OrbitControls.js';\n"
      "import 'three/addons/loaders/Missing.js';\nimport 'lib';\nimport 'Case';\nimport 'txt';\n"
      "import 'cdn';\nimport 'three/examples/x.js';",
      "assets/vendor/three.module.js=export {};",
      "assets/vendor/addons/controls/OrbitControls.js=import { A } from 'three';",
      "assets/vendor/notes.txt=x"},
     "error: assets/js/main.js:3: three/addons/loaders/Missing.js: missing "
     "(assets/vendor/addons/loaders/Missing.js)\n"
     "error: assets/js/main.js:4: lib: missing (assets/vendor/none.js)\n"
     "error: assets/js/main.js:5: Case: differs in case from assets/vendor/three.module.js\n"
     "error: assets/js/main.js:6: txt: sent as text/plain; charset=utf-8, not javascript\n"
     "warning: assets/js/main.js:7: cdn: external, needs the network\n"
     "error: assets/js/main.js:8: three/examples/x.js: bare module specifier that no import map "
     "of the page resolves\n"
     "5 files served, 0 files never served, 9 references checked, 5 references failing\n"},
    {"scopes_longest_prefix_first",
     {"index.html=<script type=importmap>{\"imports\": {\"lib\": \"/assets/lib/v1.js\"},\n"
      "\"scopes\": {\"/assets/old/\": {\"lib\": \"./assets/lib/v0.js\"},\n"
      "  \"assets/old/new/\": {\"lib\": \"./assets/lib/v2.js\"}}}</script>\n"
      "<script type=module src=assets/old/a.js></script>"
      "<script type=module src=assets/old/new/b.js></script>"
      "<script type=module src=assets/c.js></script>",
      "assets/old/a.js=import 'lib';", "assets/old/new/b.js=import 'lib';",
      "assets/c.js=import 'lib';", "assets/lib/v1.js=export {};"},
     "error: assets/old/a.js:1: lib: missing (assets/lib/v0.js)\n"
     "error: assets/old/new/b.js:1: lib: missing (assets/lib/v2.js)\n"
     "5 files served, 0 files never served, 6 references checked, 2 references failing\n"},
    {"trailing_slash_and_leaving_the_prefix",
     {"index.html=<script type=importmap>\n"
      "{\"imports\": {\"x/\": \"./assets/x\",\n"
      "  \"y/\": \"./assets/y/\",\n"
      "  \"blocked\": 5, \"bad\": \"assets/bad.js\"}}\n"
      "</script>\n"
      "<script type=module>import 'x/a.js'; import 'y/b.js'; import 'y/../../index.html';\n"
      "import 'blocked'; import 'bad';</script>",
      "assets/y/b.js=export {};", "assets/bad.js=export {};"},
     "warning: index.html:2: importmap: the address \"./assets/x\" of \"x/\" lacks "
     "its trailing slash\n"
     "warning: index.html:4: importmap: the address of \"blocked\" is not a string\n"
     "warning: index.html:4: importmap: the address \"assets/bad.js\" of \"bad\" is "
     "no URL and does not start with /, ./ or ../\n"
     "error: index.html:6: x/a.js: blocked by the import map's key \"x/\", whose address is "
     "unusable\n"
     "error: index.html:6: y/../../index.html: leaves the address \"/assets/y/\" of the import "
     "map's key \"y/\"\n"
     "error: index.html:7: blocked: blocked by the import map's key \"blocked\", whose address is "
     "unusable\n"
     "error: index.html:7: bad: blocked by the import map's key \"bad\", whose address is "
     "unusable\n"
     "3 files served, 0 files never served, 5 references checked, 4 references failing\n"},
    {"malformed_map_is_an_error_with_its_line",
     {"index.html=<p>x</p>\n"
      "<script type=\"importmap\">\n"
      "{\n"
      "  \"imports\": {\n"
      "    \"three\": \"./assets/three.js\",\n"
      "  }\n"
      "}\n"
      "</script>\n"
      "<script type=importmap>{\"imports\": [\"./assets/three.js\"]}</script>\n"
      "<script type=importmap>{\"imports\": {\"three\": \"./assets/three.js\"}}</script>\n"
      "<script type=module>import 'three';</script>",
      "assets/three.js=export {};"},
     "error: index.html:6: importmap: a trailing comma before \"}\" in an object\n"
     "error: index.html:9: importmap: \"imports\" is not an object\n"
     "2 files served, 0 files never served, 1 reference checked, 0 references failing\n"},
};

class ImportMaps : public Check, public ::testing::WithParamInterface<FixtureCase> {};
TEST_P(ImportMaps, ResolveAsTheBrowserDoes) {
  EXPECT_EQ(Work(GetParam().entries).report(), GetParam().report);
}
INSTANTIATE_TEST_SUITE_P(All, ImportMaps, ::testing::ValuesIn(kImportMapCases),
                         [](const auto& i) { return std::string(i.param.name); });

// References that stand in for each other form one list: the sources of a font, of a picture or of
// a video, an image-set, or src with its srcset. If one is served, the missing ones are warnings
// and do not count as failing; if none is, each is an error, as for n1.png and n2.png. Fonts have
// one more rule: in font_sources_legacy_only the .eot and .svg are served, but no current browser
// reads them, so the missing .woff is an error, 1 of 3.
const FixtureCase kAlternativeCases[] = {
    {"font_sources_one_served",
     {"index.html=<link rel=stylesheet href=assets/css/fonts.css>",
      "assets/css/fonts.css=@font-face {\n  font-family: Game;\n"
      "  src: url(../fonts/game.eot?#iefix) format('embedded-opentype'),\n"
      "       url(../fonts/game.woff2) format('woff2'),\n"
      "       url(../fonts/game.woff) format('woff'),\n"
      "       url(../fonts/game.svg#game) format('svg');\n}",
      "assets/fonts/game.woff"},
     "warning: assets/css/fonts.css:3: ../fonts/game.eot?#iefix: missing (assets/fonts/game.eot); "
     "an alternative in its list is served, but only Internet Explorer asks for "
     "embedded-opentype\n"
     "warning: assets/css/fonts.css:4: ../fonts/game.woff2: missing (assets/fonts/game.woff2); an "
     "alternative in its list is served, but every browser that reads woff2 asks for it first and "
     "gets a 404\n"
     "warning: assets/css/fonts.css:6: ../fonts/game.svg#game: missing (assets/fonts/game.svg); an "
     "alternative in its list is served, but only old Safari asks for svg fonts\n"
     "3 files served, 0 files never served, 5 references checked, 0 references failing\n"},
    {"font_sources_none_served",
     {"index.html=<style>@font-face { src: url(assets/a.woff2) format('woff2'), "
      "url(assets/a.woff) }</style>"},
     "error: index.html:1: assets/a.woff2: missing\n"
     "error: index.html:1: assets/a.woff: missing\n"
     "1 file served, 0 files never served, 2 references checked, 2 references failing\n"},
    {"font_sources_legacy_only",
     {"index.html=<style>@font-face { src: url(assets/a.eot) format('embedded-opentype'), "
      "url(assets/a.woff) format('woff'), url(assets/a.svg#a) format('svg') }</style>",
      "assets/a.eot", "assets/a.svg"},
     "error: index.html:1: assets/a.woff: missing; its list serves only formats no current "
     "browser reads (embedded-opentype, svg)\n"
     "3 files served, 0 files never served, 3 references checked, 1 reference failing\n"},
    {"images_and_media",
     {"index.html=<img src=assets/a.png srcset=\"assets/a@2x.png 2x\">\n"
      "<picture><source srcset=assets/b.avif type=image/avif><img src=assets/b.png></picture>\n"
      "<video><source src=assets/v.webm><source src=assets/v.mp4></video>\n"
      "<div style=\"background: image-set('assets/c.png' 1x, 'assets/c2.png' 2x)\"></div>\n"
      "<img srcset=\"assets/n1.png 1x, assets/n2.png 2x\">",
      "assets/a.png", "assets/b.png", "assets/v.mp4", "assets/c.png"},
     "warning: index.html:1: assets/a@2x.png: missing; an alternative in its list is served, but "
     "a browser or screen that picks it gets a 404\n"
     "warning: index.html:2: assets/b.avif: missing; an alternative in its list is served, but a "
     "browser or screen that picks it gets a 404\n"
     "warning: index.html:3: assets/v.webm: missing; an alternative in its list is served, but a "
     "browser or screen that picks it gets a 404\n"
     "warning: index.html:4: assets/c2.png: missing; an alternative in its list is served, but a "
     "browser or screen that picks it gets a 404\n"
     "error: index.html:5: assets/n1.png: missing\n"
     "error: index.html:5: assets/n2.png: missing\n"
     "5 files served, 0 files never served, 10 references checked, 2 references failing\n"},
};

class Alternatives : public Check, public ::testing::WithParamInterface<FixtureCase> {};
// The warnings still tell who gets the 404, and for fonts this depends on the format: a missing
// woff2 hurts each browser that reads it, a missing eot only Internet Explorer. A changed wording
// or a new format needs its row here.
TEST_P(Alternatives, OneServedIsEnough) {
  EXPECT_EQ(Work(GetParam().entries).report(), GetParam().report);
}
INSTANTIATE_TEST_SUITE_P(All, Alternatives, ::testing::ValuesIn(kAlternativeCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vesnaro::check

namespace vesnaro::check {
namespace {

// "assets" is depth 1 and each pass adds one folder, so deep ends six folders below the limit, at
// depth 70 for a limit of 64. Several folders are then too deep, which shows that the warning is
// not repeated for each of them.
TEST_F(Check, FoldersDeeperThanTheLimitAreNamedOnce) {
  std::string deep = "assets";
  std::vector<std::string> entries = {"index.html=x"};
  for (int depth = 2; depth <= kMaxDepth + 6; ++depth) {
    deep += "/d";
    // Well within the limit: this file must be served, so that the walk is known to go down and
    // stop at the limit, not earlier.
    if (depth == 10) entries.push_back(deep + "/ten.png");
  }
  entries.push_back(deep + "/bottom.png");
  // The first folder beyond the limit, depth kMaxDepth + 1, is the one named. bottom.png, further
  // down, appears in neither count, which leaves index.html and ten.png as the 2 served. The
  // message spells out 64, so a new kMaxDepth needs a new text here.
  std::string reported = "assets";
  for (int depth = 2; depth <= kMaxDepth + 1; ++depth) reported += "/d";
  EXPECT_EQ(
      Work(entries).report(),
      "warning: " + reported +
          "/: nested deeper than 64 folders, not checked\n"
          "2 files served, 0 files never served, 0 references checked, 0 references failing\n");
}

TEST_F(Check, ScanStopsAtItsLimit) {
  // The filler alone is longer than the limit, so whatever stands before it, the import after it
  // lies beyond. It is made of line comments, so it adds no references of its own.
  std::string filler;
  while (filler.size() <= kScanLimit) filler += "// padding padding padding padding padding\n";
  Work work({"index.html=<script type=module src=assets/big.js></script>",
             "assets/big.js=import './a.js';\n" + filler + "import './b.js';\n"});
  EXPECT_EQ(work.report(),
            "warning: assets/big.js: references past the first 4 MiB not checked\n"
            "error: assets/big.js:1: ./a.js: missing (assets/a.js)\n"
            "2 files served, 0 files never served, 2 references checked, 1 reference failing\n");
}

// Whatever the bytes, each finding stays on one line of its own and the counts come last.
TEST_F(Check, BinaryJunkGivesWellFormedLines) {
  std::string junk;
  // A fixed start value gives the same bytes on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (int i = 0; i < 1 << 16; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is taken because the low
    // bits of such a generator repeat quickly: the lowest byte has a period of only 256.
    state = state * 1103515245u + 12345u;
    junk += static_cast<char>(state >> 24);
  }
  // Random bytes seldom form a reference, so three are added with a line feed or a control byte
  // inside. Printed raw, a line feed in a target would split its finding in two.
  junk += "import './\n\x01.js'; url(\x7f) \"assets/\n.png\"";
  // Creates the folders first, because an ofstream does not make them.
  Work work({"assets/"});
  for (const char* name : {"index.html", "index.json", "assets/junk.js", "assets/junk.css"}) {
    // Binary mode keeps each byte as it is. The temporary stream closes at the semicolon, so the
    // file is complete before the check reads it.
    std::ofstream(work.root() + "/" + name, std::ios::binary) << junk;
  }
  std::string report = work.report();
  // The report ends in a line feed at size() - 1, so the search starts one before it and finds the
  // end of the line above. For "a\nbc\n" it starts at 3, finds 1 and gives 2, the start of "bc".
  // With a single line, npos + 1 wraps to 0.
  std::size_t last = report.rfind('\n', report.size() - 2) + 1;
  // The four files written above are all served. The reference counts are left open, as they
  // depend on what the junk happens to look like.
  EXPECT_TRUE(report.substr(last).starts_with("4 files served, 0 files never served, ")) << report;
  for (std::size_t begin = 0, end = report.find('\n'); end != std::string::npos;
       begin = end + 1, end = report.find('\n', begin)) {
    std::string_view line = std::string_view(report).substr(begin, end - begin);
    // The closing counts have no severity word, so that one line is exempt.
    if (begin != last) {
      EXPECT_TRUE(line.starts_with("error: ") || line.starts_with("warning: ")) << line;
    }
    // The cast matters where char is signed: a byte from 0x80 up would be negative and fail. Bytes
    // below 0x20, the tab included, must not reach the report.
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
}

TEST_F(Check, UnreadableFilesAndFoldersAreNamed) {
  Work work({"index.html=x", "assets/private.png=P", "assets/locked/inside.png=I"});
  std::string treeRoot = work.root().substr(0, work.root().rfind('/'));
  // Search permission without reading lets another user pass through the tree's root to the work
  // below it. These are ASSERTs because without the modes the report would mean nothing.
  ASSERT_EQ(::chmod(treeRoot.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((work.root() + "/assets/private.png").c_str(), 0), 0);
  // A folder with mode 0 cannot be listed, so inside.png is in neither count. private.png can be
  // seen in its folder but not opened, and is the 1 file never served.
  ASSERT_EQ(::chmod((work.root() + "/assets/locked").c_str(), 0), 0);
  // Root reads files whatever their mode, and under it neither warning would appear; hence the
  // helper. EXPECT, not ASSERT: a failure must not skip the chmod below.
  EXPECT_EQ(vesnaro::testing::outputAsUnprivileged([&] { return work.report(); }),
            "warning: assets/locked/: unreadable (permission denied)\n"
            "warning: assets/private.png: unreadable (permission denied)\n"
            "1 file served, 1 file never served, 0 references checked, 0 references failing\n");
  ::chmod((work.root() + "/assets/locked").c_str(), 0755);  // so the tree can be removed
}

// One work with every fault the check knows but the missing page, which would leave nothing
// to scan: each is reported once, in walk order, then by referring file and line.
TEST_F(Check, WorkWithEveryFault) {
  // assets and Assets are two folders here, which needs a case-sensitive file system. A new kind
  // of fault belongs in this list too, together with its line and the changed counts below.
  Work work({
      "/outside.mp4",
      "index.html=<!doctype html>\n"
      "<link rel=\"stylesheet\" href=\"assets/css/style.css\">\n"
      "<script type=\"module\" src=\"assets/js/main.js\"></script>\n"
      "<script type=\"module\" src=\"js/app.js\"></script>\n"
      "<img src=\"assets/img/Title.png\">\n"
      "<img src=\"Assets/logo.png\">\n"
      "<script src=\"https://cdn.example.com/lib.js\"></script>\n"
      "<script type=\"module\" src=\"assets/js/app.jsx\"></script>\n"
      "<img src=\"assets/img/missing.png\">\n"
      "<video src=\"assets/video/intro.mp4\"></video>\n",
      "assets/css/style.css=@import \"theme.css\";\n"
      "body { background: url(../img/title.png) }\n"
      ".x { src: url(\"//fonts.example.com/a.woff2\") }\n",
      "assets/js/main.js=import { start } from './game.js';\n"
      "import './missing.js';\n"
      "const level = await import('./levels/one.js');\n"
      "const wasm = new URL('../wasm/engine.wasm', import.meta.url);\n"
      "fetch('bundle.json');\n"
      "fetch('Build/data.bin');\n",
      "assets/js/game.js=export const start = 1;",
      "assets/js/levels/one.js=export default 1;",
      "assets/js/app.jsx=let a = 1;",
      "bundle.json={\"scenes\": [\"assets/scenes/one.json\", \"assets/scenes/two.json\"]}",
      "assets/scenes/one.json={}",
      "assets/img/title.png",
      ".git/config",
      "js/app.js",
      "Build/data.bin",
      "Assets/logo.png",
      "notes.txt",
      "assets/.DS_Store",
      "assets/a:b.png",
      "assets/abs.png -> <tree>/work/assets/img/title.png",
      "assets/video/intro.mp4 -> ../../../outside.mp4",
      "assets/loop -> loop",
      "assets/pipe|",
  });
  // The walk's findings come first, in byte order, so ".git/" and "Assets/" precede "assets/";
  // line numbers sort as numbers, 9 before 10. References checked are 8 from index.html, 2 from
  // style.css, 6 from main.js and 2 from bundle.json, 18 in all, with the two external ones left
  // out. The 11 failing are the 11 error lines. The 11 files never served include those inside
  // refused folders, but not outside.mp4, which lies beside the work.
  EXPECT_EQ(
      work.report(),
      "warning: .git/: hidden segment\n"
      "warning: Assets/: outside the allow-list (case differs from assets)\n"
      "warning: Build/: outside the allow-list\n"
      "warning: assets/.DS_Store: hidden segment\n"
      "warning: assets/a:b.png: backslash or colon in name\n"
      "warning: assets/abs.png: absolute link\n"
      "warning: assets/loop: link loop or more than 8 links\n"
      "warning: assets/pipe: not a regular file\n"
      "warning: assets/video/intro.mp4: link leaves the folder\n"
      "warning: js/: outside the allow-list\n"
      "warning: notes.txt: outside the allow-list\n"
      "error: assets/css/style.css:1: theme.css: missing (assets/css/theme.css)\n"
      "warning: assets/css/style.css:3: //fonts.example.com/a.woff2: external, needs the network\n"
      "error: assets/js/main.js:2: ./missing.js: missing (assets/js/missing.js)\n"
      "error: assets/js/main.js:4: ../wasm/engine.wasm: missing (assets/wasm/engine.wasm)\n"
      "error: assets/js/main.js:6: Build/data.bin: refused: outside the allow-list\n"
      "error: bundle.json:1: assets/scenes/two.json: missing\n"
      "error: index.html:4: js/app.js: refused: outside the allow-list\n"
      "error: index.html:5: assets/img/Title.png: differs in case from assets/img/title.png\n"
      "error: index.html:6: Assets/logo.png: refused: outside the allow-list (case differs from "
      "assets)\n"
      "warning: index.html:7: https://cdn.example.com/lib.js: external, needs the network\n"
      "error: index.html:8: assets/js/app.jsx: sent as text/plain; charset=utf-8, not javascript\n"
      "error: index.html:9: assets/img/missing.png: missing\n"
      "error: index.html:10: assets/video/intro.mp4: refused: link leaves the folder\n"
      "9 files served, 11 files never served, 18 references checked, 11 references failing\n");
}

}  // namespace
}  // namespace vesnaro::check
