/*
 * Exercises the process-wide table that maps file extensions to media types, through lookups,
 * registrations and system lists. Setting the list paths resets that table; the next lookup or
 * registration fills it from the built-ins and then from the lists, and later registrations go on
 * top. Because the state is shared, the fixture resets it around its tests. Tests that need lists
 * write them to a temporary tree and set the paths before the first lookup. The remaining cases
 * pin the stored form of a type, the refusals with their exact messages, and what threads see of
 * one another's changes.
 */
#include "lib/mime/registry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.hpp"

namespace vesnaro::mime {
namespace {

using vesnaro::testing::TempTree;

std::string typeOrNone(std::string_view ext) { return typeByExtension(ext).value_or("<none>"); }

// Every test starts from an unfilled registry with no system lists unless it names its own.
class Registry : public ::testing::Test {
 protected:
  // Setting paths, even empty ones, also drops earlier registrations, so no entry leaks from one
  // test into another.
  void SetUp() override { setSystemListPaths({}); }
  void TearDown() override { setSystemListPaths({}); }
};

// Also used for the lookups in the system list tests, where the name labels a failure instead of
// naming a test.
struct LookupCase {
  const char* name;
  const char* ext;
  const char* type;
};

// A few built-ins of each kind, not the table again: a text type carries its charset, others
// none; then the lookups around them.
const LookupCase kBuiltInCases[] = {
    {"html", ".html", "text/html; charset=utf-8"},
    {"json", ".json", "application/json"},
    {"png", ".png", "image/png"},
    {"upper_case_png", ".PNG", "image/png"},
    {"mixed_case_html", ".HtMl", "text/html; charset=utf-8"},
    {"unknown", ".aips", "<none>"},
    {"ico_has_no_built_in", ".ico", "<none>"},
    {"no_dot", "png", "<none>"},
    {"empty", "", "<none>"},
};

// Deriving from Registry brings its reset along, so the answers come from the built-ins alone.
class BuiltIns : public Registry, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(BuiltIns, AnswerWithoutSystemLists) {
  EXPECT_EQ(typeOrNone(GetParam().ext), GetParam().type);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, BuiltIns, ::testing::ValuesIn(kBuiltInCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The answer differs from the registered type only where the registry adds a charset, as for .css.
struct TableRow {
  const char* ext;
  const char* registered;
  const char* answer;
};

const TableRow kContentTypeTable[] = {
    {".js", "application/javascript", "application/javascript"},
    {".mjs", "application/javascript", "application/javascript"},
    {".css", "text/css", "text/css; charset=utf-8"},
    {".json", "application/json", "application/json"},
    {".wasm", "application/wasm", "application/wasm"},
    {".mp4", "video/mp4", "video/mp4"},
    {".webm", "video/webm", "video/webm"},
    {".m4a", "audio/mp4", "audio/mp4"},
    {".mp3", "audio/mpeg", "audio/mpeg"},
    {".svg", "image/svg+xml", "image/svg+xml"},
};

// Rows are registered first and looked up afterwards, so an entry that disturbed another one would
// show. Some of them, such as .json, also have a built-in that the registration has to replace or
// repeat.
TEST_F(Registry, ContentTypeTableAnswersInAnyCase) {
  for (const TableRow& row : kContentTypeTable) {
    Status status = addExtensionType(row.ext, row.registered);
    ASSERT_TRUE(status) << row.ext << ": " << status.error().message();
  }
  for (const TableRow& row : kContentTypeTable) {
    std::string upper = row.ext;
    // toupper is undefined for negative values, which a plain char may hold; the cast to unsigned
    // char rules them out.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(typeOrNone(row.ext), row.answer) << row.ext;
    EXPECT_EQ(typeOrNone(upper), row.answer) << upper;
  }
  EXPECT_EQ(typeOrNone(".MAIN.JS"), "<none>");  // lookups take an extension, not a file name
}

// A lookup tries the spelling as given, then its lower-case form in a second map. Registering
// ".JS" writes both ".JS" in the exact map and ".js" in the lower-case one. So ".js" still finds
// its built-in by exact spelling, while ".Js" has no exact entry, folds to ".js" and gets
// application/x-upper.
TEST_F(Registry, ExactSpellingWinsOverLowerCase) {
  ASSERT_TRUE(addExtensionType(".JS", "application/x-upper"));
  EXPECT_EQ(typeOrNone(".JS"), "application/x-upper");
  EXPECT_EQ(typeOrNone(".js"), "text/javascript; charset=utf-8");  // its own exact entry
  EXPECT_EQ(typeOrNone(".Js"), "application/x-upper");  // lower-case map holds the latest
}

TEST_F(Registry, RegisteringAgainReplaces) {
  ASSERT_TRUE(addExtensionType(".dat", "application/x-one"));
  ASSERT_TRUE(addExtensionType(".dat", "application/x-two"));
  EXPECT_EQ(typeOrNone(".dat"), "application/x-two");
  // ".DAT" was never registered, so this answer shows that the second registration replaced the
  // lower-case entry as well as the exact one.
  EXPECT_EQ(typeOrNone(".DAT"), "application/x-two");
}

struct CanonicalCase {
  const char* name;
  const char* registered;
  const char* answer;
};

// Type and parameter names are lower-cased but values keep their case. A charset added to a text
// type is sorted in with the rest, which puts it between alpha and zeta. Quotes are dropped only
// when the unescaped value is a token: "\x" becomes x, while a value with a space and an empty
// value stay quoted.
const CanonicalCase kCanonicalCases[] = {
    {"text_gains_charset", "text/plain", "text/plain; charset=utf-8"},
    {"given_charset_kept", "text/plain; charset=ISO-8859-1", "text/plain; charset=ISO-8859-1"},
    {"non_text_unchanged", "application/json", "application/json"},
    {"type_lower_cased", "Text/HTML", "text/html; charset=utf-8"},
    {"name_lower_cased_value_kept", "text/plain; CharSet=UTF-8", "text/plain; charset=UTF-8"},
    {"sorted_by_name", "text/x-a; zeta=1; alpha=2", "text/x-a; alpha=2; charset=utf-8; zeta=1"},
    {"token_value_unquoted", "application/x-a; level=\"1\"", "application/x-a; level=1"},
    {"space_keeps_quotes", "application/x-a; n=\"a b\"", "application/x-a; n=\"a b\""},
    {"escapes_kept", "application/x-a; n=\"q\\\"b\\\\\"", "application/x-a; n=\"q\\\"b\\\\\""},
    {"escaped_token_char", "application/x-a; n=\"\\x\"", "application/x-a; n=x"},
    {"empty_quoted_value", "application/x-a; n=\"\"", "application/x-a; n=\"\""},
    {"blanks_around", " \timage/png ;\tq=1 ", "image/png; q=1"},
    {"empty_parameters", "image/png;;q=1;", "image/png; q=1"},
    {"not_text_prefix", "application/text", "application/text"},
};

class Canonical : public Registry, public ::testing::WithParamInterface<CanonicalCase> {};

// The form is seen through a lookup, so this covers what was stored, not just what was accepted.
TEST_P(Canonical, StoredForm) {
  Status status = addExtensionType(".canon", GetParam().registered);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(typeOrNone(".canon"), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(All, Canonical, ::testing::ValuesIn(kCanonicalCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct RefusalCase {
  const char* name;
  const char* ext;
  const char* type;
  const char* error;
};

// A message quotes the whole input with quotes and control bytes escaped, so byte 1 appears as
// \x01 and a line feed as \n. The duplicate is found after lower-casing: q and Q clash and are
// reported as "q".
const RefusalCase kRefusalCases[] = {
    {"no_dot", "js", "text/plain", "mime: extension \"js\" has no leading dot"},
    {"empty_extension", "", "text/plain", "mime: extension \"\" has no leading dot"},
    {"empty_type", ".png", "", "mime: no media type"},
    {"blank_type", ".png", " \t", "mime: no media type"},
    {"no_subtype", ".png", "image", "mime: invalid media type \"image\""},
    {"empty_subtype", ".png", "image/", "mime: invalid media type \"image/\""},
    {"empty_major", ".png", "/png", "mime: invalid media type \"/png\""},
    {"blank_before_slash", ".png", "image /png", "mime: invalid media type \"image /png\""},
    {"two_slashes", ".png", "image/png/x", "mime: invalid media type \"image/png/x\""},
    {"non_token_byte", ".png", "image/p@ng", "mime: invalid media type \"image/p@ng\""},
    {"control_byte", ".png", "image/png\x01", "mime: invalid media type \"image/png\\x01\""},
    {"no_semicolon", ".png", "image/png q=1", "mime: invalid parameter in \"image/png q=1\""},
    {"name_only", ".png", "image/png; q", "mime: invalid parameter in \"image/png; q\""},
    {"empty_value", ".png", "image/png; q=", "mime: invalid parameter in \"image/png; q=\""},
    {"blank_before_equals", ".png", "image/png; q =1",
     "mime: invalid parameter in \"image/png; q =1\""},
    {"blank_after_equals", ".png", "image/png; q= 1",
     "mime: invalid parameter in \"image/png; q= 1\""},
    {"unterminated_quote", ".png", "image/png; q=\"1",
     "mime: invalid parameter in \"image/png; q=\\\"1\""},
    {"text_after_quote", ".png", "image/png; q=\"1\"x",
     "mime: invalid parameter in \"image/png; q=\\\"1\\\"x\""},
    {"line_feed_in_quote", ".png", "image/png; q=\"a\nb\"",
     "mime: invalid parameter in \"image/png; q=\\\"a\\nb\\\"\""},
    {"duplicate_name", ".png", "image/png; q=1; Q=2",
     "mime: duplicate parameter \"q\" in \"image/png; q=1; Q=2\""},
};

class Refusals : public Registry, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ErrorAndNoChange) {
  // The earlier answer differs by row: image/png for ".png", none for "js" and the empty
  // extension. A refused call must leave either one as it was.
  std::string before = typeOrNone(GetParam().ext);
  Status status = addExtensionType(GetParam().ext, GetParam().type);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), GetParam().error);
  EXPECT_EQ(typeOrNone(GetParam().ext), before);
  EXPECT_EQ(typeOrNone(".png"), "image/png");
}

INSTANTIATE_TEST_SUITE_P(All, Refusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Glob files are tried in order and the first that opens is the only one read: "missing" is passed
// over, "first" is used and "second" is left alone. Since a glob file opened, the mime.types list
// is not consulted either, so ".listed" stays unknown.
TEST_F(Registry, FirstOpenableGlobFileOnly) {
  TempTree tree({"first=50:application/x-first:*.first\n",
                 "second=50:application/x-second:*.second\n",
                 "mime.types=application/x-listed listed\n"});
  setSystemListPaths(
      {{tree.path("missing"), tree.path("first"), tree.path("second")}, {tree.path("mime.types")}});
  EXPECT_EQ(typeOrNone(".first"), "application/x-first");
  EXPECT_EQ(typeOrNone(".second"), "<none>");
  EXPECT_EQ(typeOrNone(".listed"), "<none>");
}

// A glob line holds weight, type and pattern, and an entry is added only where none stands yet.
// Only patterns of the form "*.ext" count, without further wildcards.
TEST_F(Registry, GlobEntriesNeverReplace) {
  TempTree tree(
      {"globs2=# comment line\n"
       "80:application/x-high:*.dup\n"
       "50:application/x-low:*.dup\n"
       "50:image/x-fake:*.png\n"
       "50:image/x-upper:*.PNG\n"
       "40:text/x-flagged:*.cs:cs\n"
       "40:application/x-crlf:*.crlf\r\n"
       "40:not a type:*.bad\n"
       "40:text/x-set:*.[ch]\n"
       "40:text/x-star:*.a*\n"
       "40:text/x-what:*.q?\n"
       "40:text/x-whole:Makefile\n"
       "40:text/x-prefix:x*.pre\n"
       "40:text/x-bare:*.\n"});
  setSystemListPaths({{tree.path("globs2")}, {}});
  // "*.PNG" shows both maps at work: the exact spelling was free, so ".PNG" answers image/x-upper.
  // The lower-case key ".png" was taken by the built-in, so ".Png" still answers image/png.
  const LookupCase cases[] = {
      {"first_of_two_wins", ".dup", "application/x-high"},
      {"built_in_kept", ".png", "image/png"},
      {"other_spelling_added", ".PNG", "image/x-upper"},
      {"lower_case_of_built_in_kept", ".Png", "image/png"},
      {"flags_ignored", ".cs", "text/x-flagged; charset=utf-8"},
      {"carriage_return_dropped", ".crlf", "application/x-crlf"},
      {"unparsable_type_skipped", ".bad", "<none>"},
      {"bracket_glob_ignored", ".[ch]", "<none>"},
      {"star_glob_ignored", ".a*", "<none>"},
      {"question_glob_ignored", ".q?", "<none>"},
      {"prefix_glob_ignored", ".pre", "<none>"},
      {"bare_star_dot_ignored", ".", "<none>"},
  };
  for (const LookupCase& c : cases) EXPECT_EQ(typeOrNone(c.ext), c.type) << c.name;
}

// The mime.types lists are read only when no glob file opens. Unlike glob files they are all read,
// missing ones skipped, and a later entry replaces an earlier one.
TEST_F(Registry, MimeTypesOnlyWithoutGlobFiles) {
  TempTree tree(
      {"one=# comment png\n"
       "image/x-one\tpng one  alsoone\n"
       "text/x-doc doc # cmt\n"
       "bad@type bad\n"
       "application/x-lonely\n"
       "image/x-upper UPX\r\n",
       "two=image/x-two png\n"});
  setSystemListPaths({{tree.path("no-globs"), tree.path("no-globs-either")},
                      {tree.path("one"), tree.path("missing"), tree.path("two")}});
  // "png" appears in both lists, so image/x-two replaces image/x-one, which had already replaced
  // the built-in. "UPX" is found as ".upx" through the lower-case map, and only if the carriage
  // return after it was dropped.
  const LookupCase cases[] = {
      {"later_list_wins", ".png", "image/x-two"},
      {"later_list_wins_lower_case", ".PNG", "image/x-two"},
      {"tab_separated", ".one", "image/x-one"},
      {"several_per_line", ".alsoone", "image/x-one"},
      {"text_gains_charset", ".doc", "text/x-doc; charset=utf-8"},
      {"trailing_comment", ".cmt", "<none>"},
      {"unparsable_type_skipped", ".bad", "<none>"},
      {"upper_case_extension", ".upx", "image/x-upper"},
      {"built_in_untouched", ".gif", "image/gif"},
  };
  for (const LookupCase& c : cases) EXPECT_EQ(typeOrNone(c.ext), c.type) << c.name;
}

TEST_F(Registry, MimeTypesReplaceBuiltIns) {
  TempTree tree({"mime.types=text/x-markup html\n"});
  setSystemListPaths({{}, {tree.path("mime.types")}});
  EXPECT_EQ(typeOrNone(".html"), "text/x-markup; charset=utf-8");
  // Replacement goes by extension, not by type: ".htm" keeps the text/html that ".html" lost.
  EXPECT_EQ(typeOrNone(".htm"), "text/html; charset=utf-8");
}

TEST_F(Registry, UnreadableListSkippedWhole) {
  // This line of 71680 bytes is too long for the reader, which then discards the list as a whole.
  // Even the entry ahead of it is lost, so a list counts completely or not at all. The list after
  // it is still read.
  std::string longLine(70 * 1024, 'x');
  TempTree tree({"globs-dir/", "next=image/x-next next\n"});
  tree.add("long=image/x-early early\n" + longLine + "\nimage/x-late late\n");
  setSystemListPaths({{}, {tree.path("long"), tree.path("next")}});
  EXPECT_EQ(typeOrNone(".early"), "<none>");
  EXPECT_EQ(typeOrNone(".late"), "<none>");
  EXPECT_EQ(typeOrNone(".next"), "image/x-next");

  // A folder opens but cannot be read: it still counts as the glob file, so nothing else is read.
  setSystemListPaths({{tree.path("globs-dir"), tree.path("next")}, {tree.path("next")}});
  EXPECT_EQ(typeOrNone(".next"), "<none>");
  // The built-ins do not depend on the lists, so they remain when reading one fails.
  EXPECT_EQ(typeOrNone(".png"), "image/png");
}

// The list also names js. If the registration were stored before the table was filled, the fill
// would then replace it with text/x-listed, because mime.types entries override what is there.
TEST_F(Registry, FirstRegistrationFillsBeforeStoring) {
  TempTree tree({"mime.types=text/x-listed js\n"});
  setSystemListPaths({{}, {tree.path("mime.types")}});
  ASSERT_TRUE(addExtensionType(".js", "application/javascript"));
  EXPECT_EQ(typeOrNone(".js"), "application/javascript");
}

// Nothing looks up a type before the threads start, so they race to trigger the fill. A thread
// that saw the table half filled would miss one of the two types and count it as wrong. ".LISTED"
// takes the lower-case path and ".png" the exact one.
TEST_F(Registry, ConcurrentFirstUseSeesWholeFill) {
  TempTree tree({"mime.types=image/x-listed listed\n"});
  setSystemListPaths({{}, {tree.path("mime.types")}});
  constexpr int kThreads = 8;
  constexpr int kLookups = 500;
  // One slot per thread, sized beforehand, lets the threads count without a lock; the slots are
  // read only after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kLookups; ++i) {
        if (typeByExtension(".LISTED") != "image/x-listed") ++wrong[t];
        if (typeByExtension(".png") != "image/png") ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// A thread keeps the answers it has had, misses included: a change made on another thread must
// still reach it, whether a registration or new lists.
TEST_F(Registry, AnswersFollowChangesMadeElsewhere) {
  TempTree tree({"one.types=image/x-one listed\n", "two.types=image/x-two listed\n"});
  setSystemListPaths({{}, {tree.path("one.types")}});
  // These two lookups make this thread remember a miss and a hit, which the changes below must
  // both override.
  EXPECT_EQ(typeOrNone(".dat"), "<none>");
  EXPECT_EQ(typeOrNone(".listed"), "image/x-one");
  // Joining at once orders the change before the next lookup, so a stale answer could only come
  // from what this thread kept.
  std::thread([] { ASSERT_TRUE(addExtensionType(".dat", "application/x-dat")); }).join();
  EXPECT_EQ(typeOrNone(".dat"), "application/x-dat");
  std::thread([&] { setSystemListPaths({{}, {tree.path("two.types")}}); }).join();
  EXPECT_EQ(typeOrNone(".listed"), "image/x-two");
  // New lists start the table afresh, so the registration of ".dat" is gone too.
  EXPECT_EQ(typeOrNone(".dat"), "<none>");
}

TEST(DefaultSystemListPaths, SystemLocations) {
  SystemListPaths paths = defaultSystemListPaths();
#ifdef _WIN32
  // Windows keeps its list in the registry, never in these files (its Z: under Wine has them).
  EXPECT_EQ(paths.globs2, std::vector<std::string>{});
  EXPECT_EQ(paths.mimeTypes, std::vector<std::string>{});
  return;
#endif
  // Order carries meaning here. The first glob file that opens wins, so the one under /usr/local
  // comes ahead of /usr/share. Among the mime.types lists the last entry wins, so /etc/httpd/conf
  // overrides /etc/mime.types.
  EXPECT_EQ(paths.globs2,
            (std::vector<std::string>{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}));
  EXPECT_EQ(paths.mimeTypes,
            (std::vector<std::string>{"/etc/mime.types", "/etc/apache2/mime.types",
                                      "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}));
}

}  // namespace
}  // namespace vesnaro::mime
