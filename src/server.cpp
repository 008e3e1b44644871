/*
 * Serves the files of one work directory to GET and HEAD requests. At start-up the directory is
 * resolved to an absolute path and its index.html is tested; the handler is built around that path
 * only when both succeed. Each request's URL path then becomes a relative path, passes the segment
 * rules and the allow-list, and is opened below the root. Type, size and time come from the opened
 * file itself, and the handler holds nothing that changes between requests.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "lib/fs/file_status.hpp"
#include "lib/fs/path.hpp"
#include "lib/fs/resolve.hpp"
#include "lib/fs/rooted_open.hpp"
#include "lib/http/error_response.hpp"
#include "lib/serve/content.hpp"

namespace vesnaro::launcher {

namespace {

// Compared with the whole path and with exact case, so neither "Index.html" nor "index.json/x"
// matches.
constexpr std::array<std::string_view, 7> kTopLevelFiles = {
    "index.html",          "index.json",      "bundle.json", "bundle.aips",
    "loading-screen.json", "app-config.json", "favicon.ico",
};

PathRule checkSegment(std::string_view segment) {
  // Must come first: front() on an empty view is undefined.
  if (segment.empty()) return PathRule::kEmptySegment;
  // Covers "." and ".." too, so "assets/../x" is refused at its second segment and no accepted
  // path climbs by its text.
  if (segment.front() == '.') return PathRule::kHiddenSegment;
  // A plain loop: find_first_of searches the set once per byte of every request path.
  for (char c : segment) {
    if (c == '\\' || c == ':') return PathRule::kBackslashOrColon;
  }
  return PathRule::kServable;
}

serve::ModTime modificationTime(const struct stat& status) {
#if defined(_WIN32)
  // Windows' C library keeps whole seconds, all that Last-Modified shows anyway.
  return serve::ModTime(
      std::chrono::duration_cast<serve::ModTime::duration>(std::chrono::seconds(status.st_mtime)));
#else
#if defined(__APPLE__)
  const struct timespec& time = status.st_mtimespec;
#else
  const struct timespec& time = status.st_mtim;
#endif
  return serve::ModTime(std::chrono::duration_cast<serve::ModTime::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
#endif
}

// Every refusal gets the same 404, so a probe cannot tell a missing file from a forbidden one.
class FileHandler final : public http::Handler {
 public:
  explicit FileHandler(std::string root) : root_(std::move(root)) {}

  // Not a coroutine: every way out returns the task that answers, a frame less per request.
  // name points into request.path or is the literal index name; both outlive that task.
  http::Task<void> serve(http::ResponseWriter& writer, http::Request& request) override {
    if (request.method != "GET" && request.method != "HEAD") {
      writer.header().set("Allow", "GET, HEAD");
      return http::writeError(writer, 405, "Method not allowed");
    }
    std::string_view path = requestedPath(request.path);
    Result<ServedFile> served = openServedFile(root_, path);
    if (!served) return http::notFound(writer);
    writer.header().set("X-Content-Type-Options", "nosniff");
    writer.header().set("Cache-Control", "no-cache");
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so "favicon.ico" is its own name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    serve::ModTime modified = modificationTime(served->status);
    auto size = static_cast<std::int64_t>(served->status.st_size);
    // served ends with this function while the task may still be sending, so the descriptor is
    // handed over.
    return serve::serveContent(writer, request, name, modified, std::move(served->file), size);
  }

 private:
  std::string root_;  // absolute, links resolved; read-only after construction
};

}  // namespace

// Both "" and "/" become "index.html"; "//a" keeps its second slash and later fails as an empty
// segment.
std::string_view requestedPath(std::string_view urlPath) {
  if (urlPath.starts_with('/')) urlPath.remove_prefix(1);
  return urlPath.empty() ? std::string_view("index.html") : urlPath;
}

// The segment rules cover the whole path before the allow-list is asked, so "js/.x" gives
// kHiddenSegment, not kOutsideAllowList. A trailing slash leaves one last empty segment: "assets/"
// gives kEmptySegment.
PathRule checkRequestedPath(std::string_view path) {
  std::string_view rest = path;
  std::string_view first;
  for (bool isFirst = true;; isFirst = false) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (PathRule rule = checkSegment(segment); rule != PathRule::kServable) return rule;
    if (isFirst) first = segment;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A bare "assets" passes here as well; openServedFile turns the folder away by its type.
  if (first == "assets" || first == "static") return PathRule::kServable;
  for (std::string_view file : kTopLevelFiles) {
    if (path == file) return PathRule::kServable;
  }
  return PathRule::kOutsideAllowList;
}

bool isServablePath(std::string_view path) {
  return checkRequestedPath(path) == PathRule::kServable;
}

const Error& pathRefused() {
  static const Error kRefused = Error::make("path refused");
  return kRefused;
}

const Error& notRegularFile() {
  static const Error kNotRegular = Error::make("not a regular file");
  return kNotRegular;
}

Result<ServedFile> openServedFile(std::string_view root, std::string_view path) {
  if (!isServablePath(path)) return pathRefused();
  Result<UniqueFd> file = fs::openRooted(root, path);
  if (!file) return file.error();
  ServedFile served{std::move(*file)};
  // Asked of the open descriptor, not the path, so the file tested is the file sent even if the
  // name is replaced meanwhile.
  if (Status status = fs::fileStatus(served.file.get(), served.status); !status) {
    return status.error();
  }
  if (!S_ISREG(served.status.st_mode)) return notRegularFile();
  return served;
}

Result<std::string> resolveWorkDirectory(std::string_view workDirectory) {
  Result<std::string> resolved = fs::evalSymlinks(workDirectory);
  if (!resolved) return resolved.error();
  return fs::absolutePath(*resolved);
}

Status checkIndexFile(const std::string& root) {
  std::string index = fs::joinPath(root, "index.html");
  struct stat status{};
  // status holds values only after stat succeeds, so that test stands first.
  if (::stat(index.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    return Error::make(fmt::format("index.html is missing or empty in {}", root));
  }
  return {};
}

Result<http::HandlerPtr> fileHandler(std::string_view workDirectory) {
  Result<std::string> root = resolveWorkDirectory(workDirectory);
  if (!root) return root.error();
  if (Status index = checkIndexFile(*root); !index) return index.error();
  // root moves only here, after checkIndexFile has read it.
  return http::HandlerPtr(std::make_shared<FileHandler>(std::move(*root)));
}

}  // namespace vesnaro::launcher
