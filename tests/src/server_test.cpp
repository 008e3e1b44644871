/*
 * Checks what the handler from fileHandler serves, refuses and sends, first by calling it directly
 * with a recording writer and then over loopback HTTP. One table of paths drives two suites, the
 * path rules alone and the full answer from disk, so a rule and its effect are tested on the same
 * input. The FileHandlerTest fixture installs the content types before its tests run, and the HTTP
 * fixture on top of it starts a server for each test. Two trees are shared and only read once
 * built; tests that change files make their own. The last two tests cover links swapped during
 * requests and memory use while a large file is sent.
 */
#include "src/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/mime/registry.hpp"
#include "lib/unique_fd.hpp"
#include "src/content_types.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/os.hpp"
#include "tests/support/recording_writer.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/test_server.hpp"

namespace vesnaro::launcher {
namespace {

using vesnaro::testing::RecordingWriter;
using vesnaro::testing::runTask;
using vesnaro::testing::TempTree;

constexpr const char* kNotFound = "404 page not found\n";

// The launcher's own content-type table, as start-up installs it, without the machine's lists.
void installLauncherTypes() {
  mime::setSystemListPaths({});  // the machine's type lists must not change the answers
  ASSERT_TRUE(installContentTypes().ok());
}

// One tree for the path table: every refused path exists on disk, so a 404 comes from the
// rules, not from a missing file.
TempTree& workTree() {
  // Each entry describes one thing to create: "name=content" a file, "name -> target" a link, a
  // final "|" a named pipe and a final "/" a folder. The tree is made on the first call and its
  // destructor never runs, so the reference stays good for every test that follows.
  static TempTree* tree = new TempTree({
      "secret.txt=SECRET",
      "work/index.html=<!doctype html><p>work</p>",
      "work/index.json={\"i\":1}",
      "work/bundle.json={\"b\":1}",
      "work/bundle.aips=AIPS",
      "work/loading-screen.json={\"l\":1}",
      "work/app-config.json={\"a\":1}",
      "work/favicon.ico=ICO",
      "work/index.htm=HTM",
      "work/Index.html=UPPER",
      "work/bundle.JSON=UPPER",
      "work/config.json=CONFIG",
      "work/.git/config=GIT",
      "work/assets/.DS_Store=DS",
      "work/assets/.hidden/x=HIDDEN",
      "work/assets/img/title.png=PNG",
      "work/assets/a/b.png=AB",
      "work/assets/a:b=COLON",
      "work/assets/a\\b=BACKSLASH",
      "work/assets/c:/x=COLONDIR",
      "work/assets/deep/deeper/x.bin=DEEP",
      "work/ASSETS/x=UPPER",
      "work/Static/x=UPPER",
      "work/static/y=Y",
      "work/static/real.png=REAL",
      "work/x=TOPX",
      "work/assets/to_static.png -> ../static/real.png",
      "work/assets/escape.png -> ../../secret.txt",
      "work/assets/MAIN.JS=let a;",
      "work/assets/STYLE.CSS=p{}",
      "work/assets/clip.mp4=MP4DATA",
      "work/assets/empty.dat=",
      "work/assets/pipe|",
      "work/app-config.json.d/",
  });
  return *tree;
}

// The rule and the status are separate because a path can keep all the rules and still get a 404:
// /assets is kServable, but a folder lies there.
struct PathCase {
  const char* name;
  const char* urlPath;  // decoded, as the server hands it over
  PathRule rule;        // the first rule the requested path breaks, if any
  int status;           // what a GET gets from the handler over workTree()
  const char* body;     // for 200
};
void PrintTo(const PathCase& row, std::ostream* out) { *out << row.urlPath; }

// Where a path breaks several rules, the row names the one reported first. The segment rules come
// before the allow list: /.git/config is kHiddenSegment and /app-config.json/ is kEmptySegment,
// though neither is on the list. A parent step counts as a hidden segment because it starts with a
// dot, so it is refused and not resolved.
const PathCase kPathCases[] = {
    {"root_is_index", "/", PathRule::kServable, 200, "<!doctype html><p>work</p>"},
    {"index", "/index.html", PathRule::kServable, 200, "<!doctype html><p>work</p>"},
    {"index_json", "/index.json", PathRule::kServable, 200, "{\"i\":1}"},
    {"bundle_json", "/bundle.json", PathRule::kServable, 200, "{\"b\":1}"},
    {"bundle_aips", "/bundle.aips", PathRule::kServable, 200, "AIPS"},
    {"loading_screen", "/loading-screen.json", PathRule::kServable, 200, "{\"l\":1}"},
    {"app_config", "/app-config.json", PathRule::kServable, 200, "{\"a\":1}"},
    {"favicon", "/favicon.ico", PathRule::kServable, 200, "ICO"},
    {"in_assets", "/assets/img/title.png", PathRule::kServable, 200, "PNG"},
    {"decoded_slash_separates", "/assets/a/b.png", PathRule::kServable, 200, "AB"},
    {"deep_in_assets", "/assets/deep/deeper/x.bin", PathRule::kServable, 200, "DEEP"},
    {"in_static", "/static/y", PathRule::kServable, 200, "Y"},
    {"link_inside_followed", "/assets/to_static.png", PathRule::kServable, 200, "REAL"},
    {"assets_folder_itself", "/assets", PathRule::kServable, 404, nullptr},
    {"static_folder_itself", "/static", PathRule::kServable, 404, nullptr},
    {"missing_in_assets", "/assets/none.png", PathRule::kServable, 404, nullptr},
    {"link_escaping", "/assets/escape.png", PathRule::kServable, 404, nullptr},
    {"named_pipe", "/assets/pipe", PathRule::kServable, 404, nullptr},
    {"trailing_slash", "/assets/", PathRule::kEmptySegment, 404, nullptr},
    {"folder_trailing_slash", "/assets/img/", PathRule::kEmptySegment, 404, nullptr},
    {"dotdot_segment", "/assets/../x", PathRule::kHiddenSegment, 404, nullptr},
    {"dotdot_first", "/../index.html", PathRule::kHiddenSegment, 404, nullptr},
    {"dot_segment", "/assets/./img/title.png", PathRule::kHiddenSegment, 404, nullptr},
    {"double_leading_slash", "//assets/img/title.png", PathRule::kEmptySegment, 404, nullptr},
    {"doubled_slash", "/assets//img/title.png", PathRule::kEmptySegment, 404, nullptr},
    {"git_config", "/.git/config", PathRule::kHiddenSegment, 404, nullptr},
    {"hidden_file", "/assets/.DS_Store", PathRule::kHiddenSegment, 404, nullptr},
    {"hidden_folder", "/assets/.hidden/x", PathRule::kHiddenSegment, 404, nullptr},
    {"colon", "/assets/a:b", PathRule::kBackslashOrColon, 404, nullptr},
    {"backslash", "/assets/a\\b", PathRule::kBackslashOrColon, 404, nullptr},
    {"colon_folder", "/assets/c:/x", PathRule::kBackslashOrColon, 404, nullptr},
    {"upper_assets", "/ASSETS/x", PathRule::kOutsideAllowList, 404, nullptr},
    {"capital_static", "/Static/x", PathRule::kOutsideAllowList, 404, nullptr},
    {"capital_index", "/Index.html", PathRule::kOutsideAllowList, 404, nullptr},
    {"near_miss_index", "/index.htm", PathRule::kOutsideAllowList, 404, nullptr},
    {"upper_extension_top_file", "/bundle.JSON", PathRule::kOutsideAllowList, 404, nullptr},
    {"other_top_file", "/config.json", PathRule::kOutsideAllowList, 404, nullptr},
    {"top_file_not_in_list", "/x", PathRule::kOutsideAllowList, 404, nullptr},
    {"top_file_as_folder", "/favicon.ico/x", PathRule::kOutsideAllowList, 404, nullptr},
    {"top_file_trailing_slash", "/app-config.json/", PathRule::kEmptySegment, 404, nullptr},
};

TEST(RequestedPath, StripsOneSlash) {
  EXPECT_EQ(requestedPath("/"), "index.html");
  EXPECT_EQ(requestedPath(""), "index.html");
  EXPECT_EQ(requestedPath("/a/b"), "a/b");
  // Only one slash goes. The one left over makes an empty first segment, which is why
  // //assets/img/title.png is refused as kEmptySegment.
  EXPECT_EQ(requestedPath("//x"), "/x");
  EXPECT_EQ(requestedPath("x"), "x");
}

// Works on the path text alone: no tree is made and no handler is built, so these rows pass or
// fail whatever is on disk.
class PathRules : public ::testing::TestWithParam<PathCase> {};
TEST_P(PathRules, AllowListDecides) {
  std::string_view path = requestedPath(GetParam().urlPath);
  EXPECT_EQ(checkRequestedPath(path), GetParam().rule);
  // The yes-or-no function has to agree with the detailed one on each row, so a change to one must
  // be carried over to the other.
  EXPECT_EQ(isServablePath(path), GetParam().rule == PathRule::kServable);
}
INSTANTIATE_TEST_SUITE_P(All, PathRules, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Helpers shared by the suites below. They are static because they keep no state between calls; a
// test that needs a handler builds one.
class FileHandlerTest : public ::testing::Test {
 protected:
  // googletest calls this once for each suite based on the fixture, so in a full run the types are
  // installed several times in one process, and each installation has to succeed.
  static void SetUpTestSuite() { installLauncherTypes(); }

  // Gives nullptr on failure, because a fatal assertion can't be used in a function that returns a
  // value. Callers therefore check for nullptr with ASSERT_NE before they use the handler.
  static http::HandlerPtr handlerFor(const std::string& dir) {
    Result<http::HandlerPtr> handler = fileHandler(dir);
    EXPECT_TRUE(handler.ok()) << handler.error().message();
    return handler.ok() ? *handler : nullptr;
  }

  // Calls the handler without a server, so path must already be decoded, as in the tables. The
  // request lives only in this function; runTask has to finish the answer before the writer is
  // returned.
  static RecordingWriter get(http::Handler& handler, std::string path, std::string method = "GET") {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    RecordingWriter writer;
    runTask(handler.serve(writer, request));
    return writer;
  }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from the fixture.
class PathServing : public FileHandlerTest, public ::testing::WithParamInterface<PathCase> {};
TEST_P(PathServing, SameNotFoundForEveryRefusal) {
  http::HandlerPtr handler = handlerFor(workTree().path("work"));
  ASSERT_NE(handler, nullptr);
  // Nothing writes to assets/pipe, so an ordinary blocking open of it for reading would wait here
  // without end. The named_pipe row needs the handler to refuse it without such a wait.
  RecordingWriter writer = get(*handler, GetParam().urlPath);
  EXPECT_EQ(writer.status(), GetParam().status);
  if (GetParam().status == 200) {
    EXPECT_EQ(writer.body(), GetParam().body);
    EXPECT_EQ(writer.sentHeaders().get("Cache-Control"), "no-cache");
    EXPECT_EQ(writer.sentHeaders().get("X-Content-Type-Options"), "nosniff");
    return;
  }
  // From here on a hidden file, a folder, an escaping link and a missing file must look alike, so
  // the answer does not tell a client which of them it hit.
  EXPECT_EQ(writer.body(), kNotFound);
  EXPECT_EQ(writer.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(writer.sentHeaders().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(writer.sentHeaders().has("Cache-Control"));
  // A date here would show that something exists under the refused name.
  EXPECT_FALSE(writer.sentHeaders().has("Last-Modified"));
}
INSTANTIATE_TEST_SUITE_P(All, PathServing, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MethodCase {
  const char* name;
  const char* method;
  const char* path;
};
void PrintTo(const MethodCase& row, std::ostream* out) { *out << row.method << ' ' << row.path; }

// The method is judged before the path: POST to /.git/config and DELETE of a missing file give
// 405, not the 404 a GET would get. HTTP method names are case-sensitive, so "get" is refused as
// well.
const MethodCase kRefusedMethods[] = {
    {"post_root", "POST", "/"},
    {"put_index", "PUT", "/index.html"},
    {"options_index", "OPTIONS", "/index.html"},
    {"post_refused_path", "POST", "/.git/config"},
    {"lower_case_get", "get", "/index.html"},
    {"lower_case_head", "head", "/index.html"},
    {"delete_missing", "DELETE", "/assets/none.png"},
};

class RefusedMethods : public FileHandlerTest, public ::testing::WithParamInterface<MethodCase> {};
TEST_P(RefusedMethods, AnswerMethodNotAllowed) {
  http::HandlerPtr handler = handlerFor(workTree().path("work"));
  ASSERT_NE(handler, nullptr);
  RecordingWriter writer = get(*handler, GetParam().path, GetParam().method);
  EXPECT_EQ(writer.status(), 405);
  EXPECT_EQ(writer.body(), "Method not allowed\n");
  EXPECT_EQ(writer.sentHeaders().get("Allow"), "GET, HEAD");
  EXPECT_EQ(writer.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(writer.sentHeaders().get("X-Content-Type-Options"), "nosniff");
}
INSTANTIATE_TEST_SUITE_P(All, RefusedMethods, ::testing::ValuesIn(kRefusedMethods),
                         [](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
  const char* name;
  const char* path;
  const char* type;
};
void PrintTo(const TypeCase& row, std::ostream* out) { *out << row.path; }

// The extension is looked up without regard to case, so MAIN.JS gets the type for .js. Where the
// table has no entry, the content decides: the four letters in bundle.aips read as plain text, and
// so does an empty file.
const TypeCase kTypes[] = {
    {"index_html", "/", "text/html; charset=utf-8"},
    {"upper_case_js", "/assets/MAIN.JS", "application/javascript"},
    {"upper_case_css", "/assets/STYLE.CSS", "text/css; charset=utf-8"},
    {"json_from_table", "/index.json", "application/json"},
    {"type_from_requested_name", "/assets/to_static.png", "image/png"},
    {"sniffed_without_entry", "/bundle.aips", "text/plain; charset=utf-8"},
    {"empty_file_sniffs_as_text", "/assets/empty.dat", "text/plain; charset=utf-8"},
};

class ServedTypes : public FileHandlerTest, public ::testing::WithParamInterface<TypeCase> {};
TEST_P(ServedTypes, TypeFromRequestedName) {
  http::HandlerPtr handler = handlerFor(workTree().path("work"));
  ASSERT_NE(handler, nullptr);
  RecordingWriter writer = get(*handler, GetParam().path);
  EXPECT_EQ(writer.status(), 200);
  EXPECT_EQ(writer.sentHeaders().get("Content-Type"), GetParam().type);
}
INSTANTIATE_TEST_SUITE_P(All, ServedTypes, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileHandlerTest, HeadGivesGetFieldsWithoutBody) {
  http::HandlerPtr handler = handlerFor(workTree().path("work"));
  ASSERT_NE(handler, nullptr);
  RecordingWriter full = get(*handler, "/assets/clip.mp4");
  RecordingWriter head = get(*handler, "/assets/clip.mp4", "HEAD");
  EXPECT_EQ(head.status(), 200);
  // Copies the fields into a vector so that the comparison covers names, values, order and
  // repeats, not just a few chosen fields.
  auto lines = [](const http::Headers& h) {
    return std::vector<http::Headers::Field>(h.fields().begin(), h.fields().end());
  };
  EXPECT_EQ(lines(head.sentHeaders()), lines(full.sentHeaders()));
  // The length a GET would send, the seven bytes of MP4DATA, although no body follows.
  EXPECT_EQ(head.sentHeaders().get("Content-Length"), "7");
  EXPECT_EQ(head.sentHeaders().get("Content-Type"), "video/mp4");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(full.body(), "MP4DATA");
}

// A socket file at path, left behind when its descriptor closes.
void bindSocketAt(const std::string& path) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the ending zero byte,
  // which the zeroed struct supplies because copy() does not write one.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// A second tree with one entry of each kind at a path the rules allow, so what decides is what
// lies on disk: only a regular file, reached by a relative link or none, is served.
TempTree& kindsTree() {
  // The lambda runs once, at the first call, and its result is kept for the rest of the process.
  // index.html is there because fileHandler refuses a folder without a filled one; no row asks for
  // it.
  static TempTree* tree = [] {
    auto* made = new TempTree({"index.html=x", "assets/empty.dat=", "assets/title.png=PNG",
                               "app-config.json/", "favicon.ico/inner=x", "static/real.png=REAL",
                               "assets/relative.png -> ../static/real.png"});
    // Added after the tree exists, because the link needs the tree's real location. Its target
    // lies inside the served folder, so the 404 expected for it comes from the link being
    // absolute, not from where it leads.
    made->add("assets/absolute.png -> " + made->path("static/real.png"));
    bindSocketAt(made->path("assets/live.sock"));
    return made;
  }();
  return *tree;
}

struct KindCase {
  const char* name;
  // A view with its own length, because one path contains a zero byte. A plain char pointer would
  // end there: 17 characters before it, the zero byte and ".js" make the 21 given in the table.
  std::string_view urlPath;
  int status;
  const char* body;  // for 200
};
void PrintTo(const KindCase& row, std::ostream* out) { *out << row.name; }

const KindCase kKindCases[] = {
    {"empty_file", "/assets/empty.dat", 200, ""},
    {"relative_link_inside", "/assets/relative.png", 200, "REAL"},
    {"absolute_link_inside", "/assets/absolute.png", 404, nullptr},
    {"folder_at_a_top_level_name", "/app-config.json", 404, nullptr},
    {"folder_with_content", "/favicon.ico", 404, nullptr},
    {"socket", "/assets/live.sock", 404, nullptr},
    // A decoded %00 must not cut the name short and serve "assets/title.png" for it.
    {"nul_after_a_served_name", std::string_view("/assets/title.png\0.js", 21), 404, nullptr},
};

class FileKinds : public FileHandlerTest, public ::testing::WithParamInterface<KindCase> {};
TEST_P(FileKinds, OnlyRegularFilesAreServed) {
  const KindCase& c = GetParam();
  // Guards the table itself: a path the rules refuse would get its 404 without a look at the disk,
  // and the row would then say nothing about the kind of file.
  ASSERT_TRUE(isServablePath(requestedPath(c.urlPath)));
  http::HandlerPtr handler = handlerFor(kindsTree().root());
  ASSERT_NE(handler, nullptr);
  RecordingWriter writer = get(*handler, std::string(c.urlPath));
  EXPECT_EQ(writer.status(), c.status);
  if (c.status == 200) {
    EXPECT_EQ(writer.body(), c.body);
    // Holds for the empty file too, which must announce a length of 0 and not leave the field out.
    EXPECT_EQ(writer.sentHeaders().get("Content-Length"), std::to_string(writer.body().size()));
  } else {
    EXPECT_EQ(writer.body(), kNotFound);
  }
}
INSTANTIATE_TEST_SUITE_P(All, FileKinds, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing is cached: later edits, removals and a vanished work directory show at once.
TEST_F(FileHandlerTest, ChangesAfterConstructionAreSeen) {
  TempTree tree({"work/index.html=one"});
  http::HandlerPtr handler = handlerFor(tree.path("work"));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(get(*handler, "/").body(), "one");
  // The new text is one byte longer than the old, so a remembered size would cut it to "two".
  tree.add("work/index.html=two!");
  EXPECT_EQ(get(*handler, "/").body(), "two!");
  std::filesystem::remove(tree.path("work/index.html"));
  EXPECT_EQ(get(*handler, "/").status(), 404);
  tree.add("work/index.html=three");
  // The file still exists, but under another folder name. A handler that held the old folder open
  // would go on serving "three"; the 404 shows that the folder is looked up by its path for each
  // request.
  std::filesystem::rename(tree.path("work"), tree.path("moved"));
  RecordingWriter gone = get(*handler, "/");
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body(), kNotFound);
}

// Describes one call of fileHandler: the entries to create, the folder to pass and the outcome.
// The tree's location differs from run to run, so expected messages write it as "@".
struct BuildCase {
  const char* name;
  std::vector<const char*> tree;
  const char* dir;   // under the tree's root
  const char* want;  // "ok", or the error with "@" for the tree's root
};
void PrintTo(const BuildCase& row, std::ostream* out) { *out << row.dir; }

// A handler is given only for a folder whose index.html leads to a non-empty file; a link to such
// a file will do. A missing, empty, dangling or folder index all share one message. That message
// names the resolved folder, so "link/./" is reported as @/w.
const BuildCase kBuildCases[] = {
    {"plain", {"w/index.html=x"}, "w", "ok"},
    {"index_is_link_to_file", {"w/real.html=x", "w/index.html -> real.html"}, "w", "ok"},
    {"missing_folder", {"w/"}, "nope", "lstat @/nope: no such file or directory"},
    {"missing_index", {"w/other.html=x"}, "w", "index.html is missing or empty in @/w"},
    {"empty_index", {"w/index.html="}, "w", "index.html is missing or empty in @/w"},
    {"index_is_folder", {"w/index.html/"}, "w", "index.html is missing or empty in @/w"},
    {"index_dangling_link", {"w/index.html -> gone"}, "w", "index.html is missing or empty in @/w"},
    {"error_shows_resolved_path",
     {"w/", "link -> w"},
     "link/./",
     "index.html is missing or empty in @/w"},
    {"dir_is_a_file", {"f=x"}, "f/sub", "@/f: not a directory"},
};

class Construction : public ::testing::TestWithParam<BuildCase> {};
TEST_P(Construction, ValidatesIndex) {
  TempTree tree;
  // Entries are added in the order listed.
  for (const char* entry : GetParam().tree) tree.add(entry);
  Result<http::HandlerPtr> handler = fileHandler(tree.path(GetParam().dir));
  std::string want = GetParam().want;
  if (want == "ok") {
    EXPECT_TRUE(handler.ok()) << handler.error().message();
    return;
  }
  // Puts the real location in place of each "@", so "@/f: not a directory" turns into the tree's
  // root followed by "/f: not a directory".
  for (std::size_t at = want.find('@'); at != std::string::npos; at = want.find('@')) {
    want.replace(at, 1, tree.root());
  }
  ASSERT_FALSE(handler.ok());
  EXPECT_EQ(handler.error().message(), want);
}
INSTANTIATE_TEST_SUITE_P(All, Construction, ::testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConstructionRelative, ResolvedFromCurrentDirectory) {
  TempTree tree({"games/w/index.html=rel", "games/link -> w"});
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(tree.path("games").c_str()), 0);
  Result<http::HandlerPtr> ok = fileHandler("link");
  // Must not be shortened to "../games" in the text, which does exist: the parts are looked up one
  // by one, so the missing folder is found before the ".." after it counts.
  Result<http::HandlerPtr> bad = fileHandler("../games/missing/..");
  Result<http::HandlerPtr> noIndex = fileHandler(".");
  // The current directory belongs to the whole process. It is put back before the results are
  // checked, since a failed ASSERT leaves the test at once and later tests would run in the wrong
  // folder.
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  RecordingWriter writer;
  http::Request request;
  request.method = "GET";
  request.path = "/";
  // Runs after the directory has been changed back, so it works only if the handler fixed its
  // folder when it was made and does not look up "link" again.
  runTask((*ok)->serve(writer, request));
  EXPECT_EQ(writer.body(), "rel");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "lstat ../games/missing: no such file or directory");
  ASSERT_FALSE(noIndex.ok());
  // The relative "." is reported as a full path, while the lstat error above keeps the relative
  // form it was given.
  EXPECT_EQ(noIndex.error().message(), "index.html is missing or empty in " + tree.path("games"));
}

// ---- Over real HTTP on loopback

using http::testing::TestServer;
using vesnaro::testing::LoopbackClient;
using vesnaro::testing::WireResponse;

// One request as sent on the wire and the parts of the answer worth checking. Fields that a row
// does not list are not looked at, apart from Last-Modified on a 200 or 206.
struct WireCase {
  const char* name;
  const char* request;  // request line and extra fields; Host and the empty line are added
  int status;
  std::vector<std::string> fields;  // "Name: value" present, "-Name" absent
  const char* body;                 // nullptr: not checked (multipart)
};
void PrintTo(const WireCase& row, std::ostream* out) { *out << row.request; }

const WireCase kWireCases[] = {
    {"index_with_query",
     "GET /index.html?v=3 HTTP/1.1",
     200,
     {"Content-Type: text/html; charset=utf-8", "Content-Length: 26", "Accept-Ranges: bytes",
      "Cache-Control: no-cache", "X-Content-Type-Options: nosniff"},
     "<!doctype html><p>work</p>"},
    {"head_of_mp4",
     "HEAD /assets/clip.mp4 HTTP/1.1",
     200,
     {"Content-Type: video/mp4", "Content-Length: 7", "Accept-Ranges: bytes"},
     ""},
    {"percent_encoded_dotdot",
     "GET /assets/%2e%2e/index.html HTTP/1.1",
     404,
     {"Content-Type: text/plain; charset=utf-8", "-Cache-Control"},
     kNotFound},
    {"percent_encoded_slash",
     "GET /assets/a%2Fb.png HTTP/1.1",
     200,
     {"Content-Type: image/png"},
     "AB"},
    {"post_refused",
     "POST /.git/config HTTP/1.1\r\nContent-Length: 0",
     405,
     {"Allow: GET, HEAD", "Content-Type: text/plain; charset=utf-8"},
     "Method not allowed\n"},
    {"one_range",
     "GET /assets/clip.mp4 HTTP/1.1\r\nRange: bytes=1-3",
     206,
     {"Content-Range: bytes 1-3/7", "Content-Length: 3", "Content-Type: video/mp4"},
     "P4D"},
    {"ranges_longer_than_file",
     "GET /assets/clip.mp4 HTTP/1.1\r\nRange: bytes=0-,0-",
     200,
     {"Content-Length: 7", "-Content-Range"},
     "MP4DATA"},
    {"several_ranges",
     "GET /assets/clip.mp4 HTTP/1.1\r\nRange: bytes=0-0,2-2",
     206,
     {"Accept-Ranges: bytes"},
     nullptr},
    {"not_modified",
     "GET /assets/clip.mp4 HTTP/1.1\r\nIf-None-Match: *",
     304,
     {"Cache-Control: no-cache", "-Content-Type", "-Content-Length"},
     ""},
    {"precondition_failed",
     "GET /assets/clip.mp4 HTTP/1.1\r\nIf-Match: \"x\"",
     412,
     {"Cache-Control: no-cache", "-Content-Type"},
     ""},
    {"range_past_end",
     "GET /assets/clip.mp4 HTTP/1.1\r\nRange: bytes=7-",
     416,
     {"Content-Range: bytes */7", "-Cache-Control", "-Last-Modified"},
     "invalid range: failed to overlap\n"},
    {"range_other_unit",
     "GET /assets/clip.mp4 HTTP/1.1\r\nRange: items=0-1",
     416,
     {"-Content-Range", "Content-Type: text/plain; charset=utf-8"},
     "invalid range\n"},
    {"named_pipe_at_once", "GET /assets/pipe HTTP/1.1", 404, {}, kNotFound},
};

void expectWireFields(const WireResponse& response, const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    // "-Cache-Control" means that the field must be missing; the name starts after the hyphen.
    if (field.front() == '-') {
      EXPECT_FALSE(response.field(field.substr(1)).has_value()) << field;
      continue;
    }
    // Splits at the first ": " only, so a value may contain colons itself.
    std::size_t colon = field.find(": ");
    EXPECT_EQ(response.field(field.substr(0, colon)), field.substr(colon + 2)) << field;
  }
}

// Starts a server of its own for each test, over the shared work tree. Clients are local to the
// test bodies, so they are closed before the fixture and its server are destroyed.
class FileServiceHttp : public FileHandlerTest {
 protected:
  void SetUp() override {
    http::HandlerPtr handler = handlerFor(workTree().path("work"));
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use server_
    // without a check.
    ASSERT_NE(handler, nullptr);
    server_ = std::make_unique<TestServer>(handler);
  }
  // Completes a request that has no line end after its last line. Extra fields can thus be joined
  // on with "\r\n" before the call, and the empty line added here closes the header.
  std::string request(std::string_view head) const {
    return std::string(head) + "\r\nHost: " + server_->address() + "\r\n\r\n";
  }
  std::unique_ptr<TestServer> server_;
};

class WireOutcomes : public FileServiceHttp, public ::testing::WithParamInterface<WireCase> {};

// A fatal check here leaves only this function, so a loop over several rows goes on with the next
// one.
void expectWireCase(const WireCase& row, const std::optional<WireResponse>& response) {
  ASSERT_TRUE(response.has_value()) << row.request;
  EXPECT_EQ(response->status, row.status) << row.request;
  expectWireFields(*response, row.fields);
  if (row.body != nullptr) {
    EXPECT_EQ(response->body, row.body) << row.request;
  }
  // The date depends on when the tree was made, so the table can't hold it; only its presence is
  // checked, for HEAD as well.
  if (row.status == 200 || row.status == 206) {
    EXPECT_TRUE(response->field("Last-Modified").has_value()) << row.request;
  }
}

// Tells the client not to wait for a body. The answer to HEAD announces Content-Length: 7 but
// sends none, so a reader that trusted the field would wait for bytes that don't come. 412 is not
// included, because HTTP frames it like any ordinary answer.
bool isBodyless(const WireCase& row) {
  return row.status == 304 || std::string_view(row.request).starts_with("HEAD");
}

TEST_P(WireOutcomes, OnOwnConnection) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.send(request(GetParam().request)));
  expectWireCase(GetParam(), client.readResponse(isBodyless(GetParam())));
}
INSTANTIATE_TEST_SUITE_P(All, WireOutcomes, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bodyless answers (HEAD, 304, 412) must not upset the framing of what follows.
TEST_F(FileServiceHttp, AllOutcomesOnOneKeepAliveConnection) {
  LoopbackClient client(server_->port());
  // Each answer is read in full before the next request goes out. Bytes left over from one row
  // would be taken as the start of the next answer and make that row fail.
  for (const WireCase& row : kWireCases) {
    if (std::string_view(row.request).starts_with("POST")) continue;  // tested alone above
    ASSERT_TRUE(client.send(request(row.request))) << row.request;
    expectWireCase(row, client.readResponse(isBodyless(row)));
  }
}

TEST_F(FileServiceHttp, MultipartLengthMatchesBody) {
  LoopbackClient client(server_->port());
  // The two ranges ask for 1 + 2 = 3 of 7 bytes, fewer than the whole file, so they are sent as
  // parts and not as a full 200 answer.
  ASSERT_TRUE(client.send(request("GET /assets/clip.mp4 HTTP/1.1\r\nRange: bytes=0-0,5-6")));
  std::optional<WireResponse> response = client.readResponse();
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->status, 206);
  std::string type = response->field("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The server picks the boundary, so it is read from the header and the expected body is built
  // around it.
  std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(response->body, "--" + boundary +
                                "\r\nContent-Range: bytes 0-0/7\r\nContent-Type: video/mp4\r\n\r\n"
                                "M\r\n--" +
                                boundary +
                                "\r\nContent-Range: bytes 5-6/7\r\nContent-Type: video/mp4\r\n\r\n"
                                "TA\r\n--" +
                                boundary + "--\r\n");
  // The announced length has to count the boundaries and part headers too, not just the three file
  // bytes.
  EXPECT_EQ(response->field("Content-Length"), std::to_string(response->body.size()));
}

// Sends the server's own date back to it. HTTP dates hold whole seconds, while file times can be
// finer, so the fraction must not count in the comparison or the unchanged file would look newer
// than its date and get 200.
TEST_F(FileServiceHttp, ModifiedSinceItsOwnLastModified) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.send(request("GET /static/y HTTP/1.1")));
  std::optional<WireResponse> first = client.readResponse();
  ASSERT_TRUE(first.has_value());
  std::string date = first->field("Last-Modified").value_or("");
  ASSERT_FALSE(date.empty());
  ASSERT_TRUE(client.send(request("GET /static/y HTTP/1.1\r\nIf-Modified-Since: " + date)));
  // true, because a 304 has no body to read.
  std::optional<WireResponse> again = client.readResponse(true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->field("Last-Modified"), date);
}

// A link flipping between an inside file and a secret outside the work directory, raced
// against requests: the secret's bytes never reach the wire.
TEST(FileServiceRace, LinkSwapsNeverServeOutside) {
  TempTree tree({"secret.txt=SECRET-BYTES", "work/index.html=x", "work/assets/ok.txt=INSIDE"});
  std::string swap = tree.path("work/assets/swap.txt");
  std::string staging = tree.path("work/assets/.staging");
  std::string absoluteSecret = tree.path("secret.txt");
  // The link exists before the first request, so swap.txt can be served from the start.
  ASSERT_EQ(::symlink("ok.txt", swap.c_str()), 0);
  Result<http::HandlerPtr> handler = fileHandler(tree.path("work"));
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  TestServer server(*handler);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Two ways out of the work folder, one relative and one absolute, with the inside file as the
    // third, so that the link keeps changing between allowed and refused.
    const char* targets[] = {"../../secret.txt", "ok.txt", absoluteSecret.c_str()};
    for (unsigned i = 0; !stop.load(); ++i) {
      ::unlink(staging.c_str());
      // The new link is made under another name and then renamed over swap.txt. rename replaces
      // the name in one step and acts on the link itself, not its target, so a request finds the
      // old link or the new one and never a gap.
      if (::symlink(targets[i % 3], staging.c_str()) == 0) {
        ::rename(staging.c_str(), swap.c_str());
      }
    }
  });
  int leaked = 0;
  int inside = 0;
  int answered = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  LoopbackClient client(server.port());
  std::string get = "GET /assets/swap.txt HTTP/1.1\r\nHost: " + server.address() + "\r\n\r\n";
  // Ends after 5000 requests or two seconds, whichever comes first, so a slow machine does not
  // hold up the run.
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < until; ++i) {
    // Leaves the loop instead of using ASSERT: returning from the test while the thread is still
    // running would destroy a joinable std::thread, which ends the process.
    if (!client.send(get)) break;
    std::optional<WireResponse> response = client.readResponse();
    if (!response) break;
    ++answered;
    // Looks for the word anywhere in the body, so a partly sent secret or one mixed with other
    // text counts as well.
    if (response->body.find("SECRET") != std::string::npos) ++leaked;
    if (response->body == "INSIDE") ++inside;
  }
  // The flag must be set before join(), since the thread's loop has no other end.
  stop = true;
  swapper.join();
  RecordProperty("answered", answered);
  RecordProperty("inside", inside);
  EXPECT_EQ(leaked, 0);
  // Without these two checks a server that refused everything, or stopped answering, would pass
  // with no leak. Requests must have been answered, and some with the inside file.
  EXPECT_GT(answered, 100);
  EXPECT_GT(inside, 0);
}

// Gives -1 when the system reports no size. The test below stops if its first reading is not
// positive, and a later -1 cannot raise the peak.
long residentKiB() { return vesnaro::testing::residentKiB(::getpid()).value_or(-1); }

// The body goes from the file to the socket without passing through our memory.
TEST(FileServiceLarge, SparseGigabyteLeavesMemoryAlone) {
  constexpr std::int64_t kSize = std::int64_t(1) << 30;
  TempTree tree({"index.html=x", "assets/"});
  {
    // The inner block closes the file before the handler is made. ftruncate only sets the length,
    // so on file systems with sparse files the gigabyte takes almost no disk space and reads as
    // zeros.
    UniqueFd file(
        ::open(tree.path("assets/big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.isOpen());
    ASSERT_EQ(::ftruncate(file.get(), kSize), 0);
  }
  Result<http::HandlerPtr> handler = fileHandler(tree.root());
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  TestServer server(*handler);
  LoopbackClient client(server.port());
  // Connection: close lets the loop below find the end of the body as the end of the stream,
  // without working it out from Content-Length.
  ASSERT_TRUE(client.send("GET /assets/big.bin HTTP/1.1\r\nHost: " + server.address() +
                          "\r\nConnection: close\r\n\r\n"));
  // If nothing arrives for ten seconds, recv fails and the loop ends. The byte count is then short
  // and the test fails instead of hanging.
  timeval hangGuard{10, 0};
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &hangGuard, sizeof hangGuard), 0);
  long before = residentKiB();
  ASSERT_GT(before, 0) << "no resident size from this system";
  long peak = before;
  std::string head;
  bool headDone = false;
  std::int64_t received = 0;
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (!headDone) {
      head.append(chunk);
      std::size_t end = head.find("\r\n\r\n");
      // The header may arrive in several pieces, so they are collected until the empty line is
      // found.
      if (end == std::string::npos) continue;
      headDone = true;
      // The read that completes the header can already carry body bytes, which have to be counted.
      // The view points into head, so its size is taken before head is cut.
      chunk = std::string_view(head).substr(end + 4);
      received += static_cast<std::int64_t>(chunk.size());
      head.resize(end);
      continue;
    }
    received += static_cast<std::int64_t>(chunk.size());
    // Samples memory about once every 32 MiB, as 512 steps of 64 KiB, instead of after each read.
    // One read brings at most 64 KiB, so it can't jump over the 64 KiB window in which the
    // condition holds, such as 33554432 to 33619967.
    if ((received >> 16) % 512 == 0) peak = std::max(peak, residentKiB());
  }
  peak = std::max(peak, residentKiB());
  EXPECT_NE(head.find("Content-Length: 1073741824"), std::string::npos) << head;
  // Counts body bytes only; together with the header check above it shows that the promised 1 <<
  // 30 = 1073741824 bytes really came.
  EXPECT_EQ(received, kSize);
  RecordProperty("resident_growth_kib", static_cast<int>(peak - before));
  // 64L << 10 is 65536 KiB, or 64 MiB. Holding the whole file in memory would add 1048576 KiB, so
  // the limit leaves room for buffers and still catches that.
  EXPECT_LT(peak - before, 64L << 10) << "KiB of resident memory grew while sending";
}

}  // namespace
}  // namespace vesnaro::launcher
