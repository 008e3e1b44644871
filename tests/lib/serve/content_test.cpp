/*
 * Checks what serveContent sends for an open file: the status, the header fields, the body and the
 * file ranges it writes, plus the verdicts of checkPreconditions on its own. ContentTest creates a
 * file in a temporary tree, opens it, and runs one request through serveContent into a
 * RecordingWriter, which the tests then inspect. Most outcomes sit in tables of rows that
 * parameterized suites feed through that same path. Multipart bodies, broken transfers, ownership
 * of the file and content that cannot be sought have tests of their own.
 */
#include "lib/serve/content.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/mime/registry.hpp"
#include "lib/unique_fd.hpp"
#include "tests/support/recording_writer.hpp"
#include "tests/support/temp_file.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::serve {
namespace {

using vesnaro::testing::pattern;
using vesnaro::testing::RecordingWriter;
using vesnaro::testing::runTask;
using vesnaro::testing::TempTree;

// The modification date in three forms that must stay in step: seconds for modTime(), text for the
// header fields, and the conditional rows below, which name dates one second to either side of it.
constexpr std::int64_t kModSeconds = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// Every expected range, Content-Length and Content-Range total in the tables is worked out from
// this size, so changing it means redoing those rows.
constexpr std::int64_t kSize = 5000;

// Half a second past kModSeconds, so whole-second truncation matters.
ModTime modTime() {
  // The file time is 784111777.5 s while a header date holds whole seconds. Compared untruncated,
  // the file would look newer than its own Last-Modified date, and a client sending that date back
  // would get 200 where the rows expect 304.
  return ModTime(std::chrono::seconds(kModSeconds)) + std::chrono::milliseconds(500);
}

// Shared ground for the serving tests. The tree lives as long as the test, so a file made by
// open() can be served several times through one descriptor.
class ContentTest : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so in a full run the same extension is
  // registered repeatedly and has to be accepted each time.
  static void SetUpTestSuite() {
    mime::setSystemListPaths({});  // the machine's own type lists must not change the answers
    // The rows expect video/mp4 for movie.mp4. Registering it here makes that independent of what
    // the built-in table knows.
    ASSERT_TRUE(mime::addExtensionType(".mp4", "video/mp4").ok());
  }

  // Takes "name=content", adds it to the tree and opens the file read-only. The name ends at the
  // first '=', so content may contain more of them but a name may not. A failed open yields a
  // descriptor of -1, which the caller has to check for itself.
  UniqueFd open(const std::string& entry) {
    tree_.add(entry);
    std::string name = entry.substr(0, entry.find('='));
    return UniqueFd(::open(tree_.path(name).c_str(), O_RDONLY | O_CLOEXEC));
  }

  // Runs one request to its end and returns the writer with what was recorded. The descriptor is
  // only borrowed: it stays open afterwards, and the caller's UniqueFd closes it. The task works
  // on the local request and writer, so it has to finish inside this call.
  RecordingWriter serve(std::vector<std::pair<std::string, std::string>> fields,
                        std::string_view name, int fd, ModTime modified = modTime(),
                        std::string method = "GET", RecordingWriter::Options options = {}) {
    http::Request request;
    request.method = std::move(method);
    for (auto& [field, value] : fields) request.headers.add(field, value);
    RecordingWriter writer(std::move(options));
    // Two fields set ahead of the call, as a handler might do. They show which of the caller's
    // fields outlive each kind of answer: a 200, 304 or 412 keeps Cache-Control, while the
    // plain-text errors drop it and keep nosniff.
    writer.header().set("Cache-Control", "no-cache");
    writer.header().set("X-Content-Type-Options", "nosniff");
    if (knownSize_) {
      // With a size given, serveContent takes it as the file's length; the other overload has to
      // find the length by seeking.
      runTask(serveContent(writer, request, name, modified, fd, *knownSize_));
    } else {
      runTask(serveContent(writer, request, name, modified, fd));
    }
    return writer;
  }

  TempTree tree_;
  std::optional<std::int64_t> knownSize_;  // set: the caller hands over the size it read
};

// Expected fields: "Name: value" must be present with that value, "-Name" must be absent.
void expectFields(const RecordingWriter& writer, const std::vector<std::string>& fields) {
  // Each entry must be non-empty, and one without a leading '-' must contain ": ". The split is at
  // the first such pair, so "Content-Range: bytes 0-9/5000" compares the field Content-Range with
  // "bytes 0-9/5000".
  for (const std::string& field : fields) {
    if (field.front() == '-') {
      const std::string* value = writer.sentHeaders().find(field.substr(1));
      // Dereferencing value is fine here because the message is built only when the expectation
      // fails, which is exactly when value is not null.
      EXPECT_EQ(value, nullptr) << field << " is " << *value;
      continue;
    }
    std::size_t colon = field.find(": ");
    EXPECT_EQ(writer.sentHeaders().get(field.substr(0, colon)), field.substr(colon + 2)) << field;
  }
}

// One request and the answer it must get. A row with neither text nor a body, such as a HEAD or a
// 304, uses start 0 and length 0, which makes the expected body empty.
struct ContentCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> request;
  int status;
  std::vector<std::string> fields;
  std::int64_t bodyStart;   // the body is the file's bytes [start, start+length) ...
  std::int64_t bodyLength;  // ... unless text is set
  const char* text;
};
// GoogleTest finds this by argument lookup and prints the row's name on failure instead of a dump
// of its raw bytes.
void PrintTo(const ContentCase& row, std::ostream* out) { *out << row.name; }

// These lists are built at run time in the order they are written, and kContentCases copies from
// them. They must stay above it in this same file, or the rows would copy lists not yet
// constructed.
const std::string kFull = "Content-Length: 5000";
const std::vector<std::string> kWholeFile = {std::string("Last-Modified: ") + kModDate,
                                             "Content-Type: video/mp4",
                                             "Accept-Ranges: bytes",
                                             kFull,
                                             "Cache-Control: no-cache",
                                             "-Content-Range"};
// A 304 describes no content, so the type, length and range fields must be gone, while the date
// and the caller's caching fields remain.
const std::vector<std::string> kBodyless = {std::string("Last-Modified: ") + kModDate,
                                            "Cache-Control: no-cache",
                                            "X-Content-Type-Options: nosniff",
                                            "-Content-Type",
                                            "-Content-Length",
                                            "-Accept-Ranges"};
// An error text must not be cached or dated as if it were the file, hence the absent Cache-Control
// and Last-Modified.
const std::vector<std::string> kPlainError = {"Content-Type: text/plain; charset=utf-8",
                                              "X-Content-Type-Options: nosniff", "-Cache-Control",
                                              "-Last-Modified", "-Accept-Ranges"};

// Takes base by value, so the shared list it is given stays unchanged for the other rows.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Ranges are inclusive: "bytes=4000-" gives 4000-4999, 1000 bytes, and "bytes=-500" starts at 5000
// - 500 = 4500. "bytes=0-,0-" asks for 10000 bytes of a 5000-byte file, so the whole file is sent
// instead. Among conditions, If-Match shadows If-Unmodified-Since, If-None-Match shadows
// If-Modified-Since, and a failing If-Match decides before If-None-Match is considered. No ETag is
// set here, so a quoted tag matches nothing. A failed If-Range drops Range altogether, even a
// malformed one that would otherwise give 416.
const ContentCase kContentCases[] = {
    {"whole_file", "GET", {}, 200, kWholeFile, 0, kSize, nullptr},
    {"head_sends_no_body", "HEAD", {}, 200, kWholeFile, 0, 0, nullptr},
    {"first_kilobyte",
     "GET",
     {{"Range", "bytes=0-1023"}},
     206,
     {"Content-Range: bytes 0-1023/5000", "Content-Length: 1024", "Content-Type: video/mp4",
      "Accept-Ranges: bytes"},
     0,
     1024,
     nullptr},
    {"open_ended_range",
     "GET",
     {{"Range", "bytes=4000-"}},
     206,
     {"Content-Range: bytes 4000-4999/5000", "Content-Length: 1000"},
     4000,
     1000,
     nullptr},
    {"suffix_range",
     "GET",
     {{"Range", "bytes=-500"}},
     206,
     {"Content-Range: bytes 4500-4999/5000", "Content-Length: 500"},
     4500,
     500,
     nullptr},
    {"head_of_range",
     "HEAD",
     {{"Range", "bytes=-500"}},
     206,
     {"Content-Range: bytes 4500-4999/5000", "Content-Length: 500"},
     0,
     0,
     nullptr},
    {"ranges_longer_than_file",
     "GET",
     {{"Range", "bytes=0-,0-"}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"range_past_end",
     "GET",
     {{"Range", "bytes=5000-"}},
     416,
     with(kPlainError, {"Content-Range: bytes */5000"}),
     0,
     0,
     "invalid range: failed to overlap\n"},
    {"range_other_unit",
     "GET",
     {{"Range", "items=0-1"}},
     416,
     with(kPlainError, {"-Content-Range"}),
     0,
     0,
     "invalid range\n"},
    {"range_malformed",
     "GET",
     {{"Range", "bytes=abc"}},
     416,
     with(kPlainError, {"-Content-Range"}),
     0,
     0,
     "invalid range\n"},
    {"empty_range_field_is_absent", "GET", {{"Range", ""}}, 200, kWholeFile, 0, kSize, nullptr},
    {"if_none_match_star", "GET", {{"If-None-Match", "*"}}, 304, kBodyless, 0, 0, nullptr},
    {"lower_case_precondition", "GET", {{"if-none-match", "*"}}, 304, kBodyless, 0, 0, nullptr},
    {"if_none_match_star_head", "HEAD", {{"If-None-Match", "*"}}, 304, kBodyless, 0, 0, nullptr},
    {"if_none_match_tag_never_matches",
     "GET",
     {{"If-None-Match", "\"abc\""}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"if_none_match_tag_shadows_modified_since",
     "GET",
     {{"If-None-Match", "W/\"abc\""}, {"If-Modified-Since", kModDate}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"modified_since_exact_date",
     "GET",
     {{"If-Modified-Since", kModDate}},
     304,
     kBodyless,
     0,
     0,
     nullptr},
    {"modified_since_later_date",
     "GET",
     {{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}},
     304,
     kBodyless,
     0,
     0,
     nullptr},
    {"modified_since_second_earlier",
     "GET",
     {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"modified_since_asctime",
     "GET",
     {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
     304,
     kBodyless,
     0,
     0,
     nullptr},
    {"modified_since_unparsable",
     "GET",
     {{"If-Modified-Since", "yesterday"}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"if_match_tag_fails",
     "GET",
     {{"If-Match", "\"abc\""}},
     412,
     {std::string("Last-Modified: ") + kModDate, "Cache-Control: no-cache",
      "X-Content-Type-Options: nosniff", "-Content-Type", "-Accept-Ranges"},
     0,
     0,
     nullptr},
    {"if_match_star_passes", "GET", {{"If-Match", "*"}}, 200, kWholeFile, 0, kSize, nullptr},
    {"if_match_star_shadows_unmodified_since",
     "GET",
     {{"If-Match", "*"}, {"If-Unmodified-Since", "Sat, 05 Nov 1994 00:00:00 GMT"}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"if_match_fails_before_none_match",
     "GET",
     {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
     412,
     {"-Content-Type"},
     0,
     0,
     nullptr},
    {"unmodified_since_earlier",
     "GET",
     {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}},
     412,
     {std::string("Last-Modified: ") + kModDate, "Cache-Control: no-cache"},
     0,
     0,
     nullptr},
    {"unmodified_since_exact",
     "GET",
     {{"If-Unmodified-Since", kModDate}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"unmodified_since_unparsable",
     "GET",
     {{"If-Unmodified-Since", "soon"}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"if_range_date_matches",
     "GET",
     {{"Range", "bytes=0-9"}, {"If-Range", kModDate}},
     206,
     {"Content-Range: bytes 0-9/5000"},
     0,
     10,
     nullptr},
    {"if_range_date_differs",
     "GET",
     {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"mixed_case_if_range_differs",
     "GET",
     {{"Range", "bytes=0-9"}, {"iF-rAnGe", "\"abc\""}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"if_range_tag_never_matches",
     "GET",
     {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
    {"if_range_mismatch_ignores_bad_range",
     "GET",
     {{"Range", "items=1-2"}, {"If-Range", "\"abc\""}},
     200,
     kWholeFile,
     0,
     kSize,
     nullptr},
};

// Runs every row of kContentCases as a test of its own.
class ContentOutcomes : public ContentTest, public ::testing::WithParamInterface<ContentCase> {};
TEST_P(ContentOutcomes, StatusFieldsAndBody) {
  const ContentCase& row = GetParam();
  std::string bytes = pattern(kSize);
  // One descriptor serves both passes, so the second also shows that the answer does not depend on
  // the file offset the first one left behind.
  UniqueFd fd = open("movie.mp4=" + bytes);
  // The size found by seeking and the size handed over by the caller give the same answers.
  for (bool sizeGiven : {false, true}) {
    SCOPED_TRACE(sizeGiven ? "size given" : "size found by seeking");
    // Leaving knownSize_ empty makes serve() pick the overload that seeks for the size.
    knownSize_ = sizeGiven ? std::optional<std::int64_t>(kSize) : std::nullopt;
    RecordingWriter writer = serve(row.request, "movie.mp4", fd.get(), modTime(), row.method);
    EXPECT_EQ(writer.status(), row.status);
    expectFields(writer, row.fields);
    std::string want = row.text != nullptr ? std::string(row.text)
                                           : bytes.substr(static_cast<std::size_t>(row.bodyStart),
                                                          static_cast<std::size_t>(row.bodyLength));
    EXPECT_EQ(writer.body(), want);
    // Covers rows whose field list leaves out the length: if_range_date_matches names only
    // Content-Range, and here its Content-Length must be "10". HEAD is skipped because its length
    // describes a body that is not sent, 304 and 412 because they carry none of the file.
    if (row.text == nullptr && writer.status() != 304 && writer.status() != 412 &&
        std::string(row.method) == "GET") {
      EXPECT_EQ(writer.sentHeaders().get("Content-Length"), std::to_string(want.size()));
    }
    // An empty body alone would not prove the file was left alone, so the recorded file writes are
    // checked too.
    if (row.status == 304 || row.status == 412 || std::string(row.method) == "HEAD") {
      EXPECT_TRUE(writer.fileWrites().empty());
    }
  }
}
INSTANTIATE_TEST_SUITE_P(All, ContentOutcomes, ::testing::ValuesIn(kContentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Parts come in the order asked for, neither sorted nor merged: bytes 10-12 first, then byte 0.
// Each part repeats the file's type, since the outer Content-Type now names the multipart format.
TEST_F(ContentTest, SeveralRangesMakeMultipartBody) {
  std::string bytes = pattern(kSize);
  UniqueFd fd = open("movie.mp4=" + bytes);
  RecordingWriter writer = serve({{"Range", "bytes=10-12, 0-0"}}, "movie.mp4", fd.get());
  ASSERT_EQ(writer.status(), 206);
  std::string type(writer.sentHeaders().get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  // The boundary is random, so only its form can be checked: 60 lower-case hex digits, the
  // spelling of 30 bytes. The expected body is then built from the boundary actually received.
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 10-12/5000\r\nContent-Type: video/mp4\r\n\r\n" +
                     bytes.substr(10, 3) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 0-0/5000\r\nContent-Type: video/mp4\r\n\r\n" +
                     bytes.substr(0, 1) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(writer.body(), want);
  // The length counts the boundaries, part heads and line ends as well as the four file bytes.
  EXPECT_EQ(writer.sentHeaders().get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(writer.sentHeaders().get("Accept-Ranges"), "bytes");
  // Offset and length of each range. Only the file's own bytes go out as file writes; the framing
  // around them does not.
  std::vector<RecordingWriter::FileWrite> wantWrites = {{10, 3}, {0, 1}};
  EXPECT_EQ(writer.fileWrites(), wantWrites);

  RecordingWriter again = serve({{"Range", "bytes=10-12, 0-0"}}, "movie.mp4", fd.get());
  // A second identical request must draw a new boundary.
  EXPECT_NE(again.sentHeaders().get("Content-Type"), type) << "boundary reused";
}

// The two answers carry different boundaries, but these have a fixed length, so the Content-Length
// of HEAD must equal that of GET.
TEST_F(ContentTest, HeadOfMultipartCountsWithoutSending) {
  UniqueFd fd = open("movie.mp4=" + pattern(kSize));
  RecordingWriter get = serve({{"Range", "bytes=0-0,2-2"}}, "movie.mp4", fd.get());
  RecordingWriter head =
      serve({{"Range", "bytes=0-0,2-2"}}, "movie.mp4", fd.get(), modTime(), "HEAD");
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.sentHeaders().get("Content-Length"), get.sentHeaders().get("Content-Length"));
  EXPECT_EQ(head.body(), "");
  EXPECT_TRUE(head.fileWrites().empty());
}

TEST_F(ContentTest, BrokenTransferStopsAtFirstFailure) {
  UniqueFd fd = open("movie.mp4=" + pattern(kSize));
  RecordingWriter::Options failing;
  // No body byte gets through. The status is still 206, because the failure only comes once the
  // body is being written.
  failing.failAfterBytes = 0;
  RecordingWriter writer =
      serve({{"Range", "bytes=0-0,2-2,4-4"}}, "movie.mp4", fd.get(), modTime(), "GET", failing);
  EXPECT_EQ(writer.status(), 206);
  EXPECT_EQ(writer.body(), "");
  EXPECT_TRUE(writer.fileWrites().empty());  // the first part head failed; no range was sent
}

// A file and the Content-Type it must be served with, whether that comes from its extension or
// from its first bytes.
struct TypeCase {
  const char* name;
  const char* file;  // "name=content"
  const char* type;
};
void PrintTo(const TypeCase& row, std::ostream* out) { *out << row.file; }

// The extension is looked up first and without regard to case, so data.mp4 stays video/mp4
// although it holds HTML. Content is examined only when the extension is missing or unknown. In
// dir.png/notes the dot belongs to the folder, so the file counts as having no extension.
const TypeCase kTypeCases[] = {
    {"registry_by_extension", "page.html=plain words", "text/html; charset=utf-8"},
    {"upper_case_extension", "LOGO.PNG=not really a png", "image/png"},
    {"extension_wins_over_content", "data.mp4=<html><body>", "video/mp4"},
    {"sniffed_html_without_extension", "page=<!DOCTYPE html><p>", "text/html; charset=utf-8"},
    {"sniffed_png_unknown_extension", "icon.unknownext=\x89PNG\r\n\x1a\n....", "image/png"},
    {"sniffed_text", "README=just words", "text/plain; charset=utf-8"},
    {"sniffed_empty_file", "empty.unknownext=", "text/plain; charset=utf-8"},
    {"dot_only_in_folder_name", "dir.png/notes=hello", "text/plain; charset=utf-8"},
};

class ContentTypes : public ContentTest, public ::testing::WithParamInterface<TypeCase> {};
TEST_P(ContentTypes, RegistryThenSniffing) {
  std::string entry = GetParam().file;
  std::string name = entry.substr(0, entry.find('='));
  UniqueFd fd = open(entry);
  ASSERT_TRUE(fd.isOpen());
  RecordingWriter writer = serve({}, name, fd.get());
  EXPECT_EQ(writer.status(), 200);
  EXPECT_EQ(writer.sentHeaders().get("Content-Type"), GetParam().type);
  // The whole content must arrive, including the bytes already read to guess the type: sniffing
  // has to leave the body starting at offset 0.
  EXPECT_EQ(writer.body(), entry.substr(entry.find('=') + 1));
}
INSTANTIATE_TEST_SUITE_P(All, ContentTypes, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest Content-Range there is: three 19-digit numbers.
TEST_F(ContentTest, RangeOfLargestSizeSpellsEveryDigit) {
  UniqueFd fd = open("movie.mp4=" + pattern(kSize));
  // The claimed size is far beyond the real 5000 bytes, which works only because HEAD never reads
  // the file. The last ten bytes then start at 9223372036854775807 - 10 and end one short of the
  // size, with no step of the sum overflowing.
  knownSize_ = std::numeric_limits<std::int64_t>::max();
  RecordingWriter writer =
      serve({{"Range", "bytes=-10"}}, "movie.mp4", fd.get(), modTime(), "HEAD");
  EXPECT_EQ(writer.status(), 206);
  expectFields(writer, {"Content-Range: bytes 9223372036854775797-9223372036854775806/"
                        "9223372036854775807",
                        "Content-Length: 10"});
}

// A caller that only opens the file hands it over and returns the task: the file must stay open
// until the body has been read from it, and close with the task.
TEST_F(ContentTest, FileHandedOverClosesWithTheTask) {
  const std::string content = pattern(kSize);
  UniqueFd file = open("movie.mp4=" + content);
  // Keeps the bare number, since file gives up ownership below. The later probes hold only while
  // nothing else in the process opens a file and is handed the same number.
  const int fd = file.get();
  http::Request request;
  request.method = "GET";
  request.headers.add("Range", "bytes=100-199");
  RecordingWriter writer;
  http::Task<void> task =
      serveContent(writer, request, "movie.mp4", modTime(), std::move(file), kSize);
  // F_GETFD merely asks whether the number is open and leaves the file untouched. At this point
  // the task object owns the file.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed before the task ran";
  runTask(std::move(task));
  EXPECT_EQ(writer.status(), 206);
  EXPECT_EQ(writer.body(), content.substr(100, 100));
  // Cleared so that the EBADF checked below can only come from this fcntl call.
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF) << "still open after the task ended";
}

TEST_F(ContentTest, EmptyFileIgnoresRange) {
  UniqueFd fd = open("empty.bin=");
  // No range can overlap zero bytes, and a strict reading would answer 416. An empty file gets a
  // plain 200 of length 0 instead.
  for (const char* range : {"bytes=0-", "bytes=0-10", "bytes=-1"}) {
    RecordingWriter writer = serve({{"Range", range}}, "empty.bin", fd.get());
    EXPECT_EQ(writer.status(), 200) << range;
    EXPECT_EQ(writer.sentHeaders().get("Content-Length"), "0") << range;
    EXPECT_EQ(writer.body(), "") << range;
    EXPECT_TRUE(writer.fileWrites().empty()) << range;
  }
}

TEST_F(ContentTest, EpochTimeMeansUnknown) {
  UniqueFd fd = open("movie.mp4=" + pattern(kSize));
  // Taken as a real date, the epoch would be older than kModDate and the first condition would
  // give 304. An unknown time must let both requests through.
  const std::vector<std::pair<std::string, std::string>> conditions[] = {
      {{"If-Modified-Since", kModDate}},
      {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
  };
  for (const auto& fields : conditions) {
    RecordingWriter writer = serve(fields, "movie.mp4", fd.get(), ModTime());
    EXPECT_EQ(writer.status(), 200) << fields[0].first;
    EXPECT_FALSE(writer.sentHeaders().has("Last-Modified"));
  }
  // The If-Range date equals the epoch exactly, yet an unknown time must not match it, so the
  // range is dropped and the whole file sent.
  RecordingWriter ranged =
      serve({{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, "movie.mp4",
            fd.get(), ModTime());
  EXPECT_EQ(ranged.status(), 200);
}

// A pipe cannot be repositioned: sniffing and sizing both refuse it.
TEST_F(ContentTest, UnseekableContentIs500) {
  // The unknown extension forces sniffing, while .mp4 has a known type and goes on to sizing, so
  // each name meets the refusal in a different step.
  for (const char* name : {"stream.unknownext", "stream.mp4"}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writerEnd(ends[1]);
    ASSERT_EQ(::write(writerEnd.get(), "data", 4), 4);
    RecordingWriter writer = serve({}, name, reader.get());
    EXPECT_EQ(writer.status(), 500) << name;
    EXPECT_EQ(writer.body(), "seeker can't seek\n") << name;
    expectFields(writer, kPlainError);
    // All four bytes must still be in the pipe: the seek has to fail before anything is read.
    char left[4];
    EXPECT_EQ(::read(reader.get(), left, sizeof left), 4) << "content was consumed";
  }
}

// For PUT, a matching If-None-Match means failure, where GET and HEAD would get 304. With a tag
// that does not match, the equal If-Modified-Since date must not count either.
TEST(CheckPreconditions, NonGetMethodsFailOnStarNoneMatch) {
  http::Request request;
  request.method = "PUT";
  request.headers.set("If-None-Match", "*");
  EXPECT_EQ(checkPreconditions(request, modTime()), Precondition::kFailed);
  request.headers.set("If-None-Match", "\"a\"");
  request.headers.set("If-Modified-Since", kModDate);
  EXPECT_EQ(checkPreconditions(request, modTime()), Precondition::kProceed);
  request.headers.remove("If-None-Match");
  EXPECT_EQ(checkPreconditions(request, modTime()), Precondition::kProceed);  // GET/HEAD only
}

}  // namespace
}  // namespace vesnaro::serve
