/*
 * Walks a work folder depth first and gathers, in one Walk, an index of the names met, the files
 * that would be served with their content types, a count of the entries that would not, and
 * findings that say why. Walker recurses through folder() and subfolder(), and hands everything
 * that is not a real directory to file(), which applies the path rules before it opens anything.
 * Once a folder's own name refuses its contents, that refusal is passed down, so the entries below
 * are indexed and counted without findings of their own. WorkIndex and the reason functions turn
 * the results into answers and wording.
 */
#include "check/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lib/fs/rooted_open.hpp"
#include "lib/serve/content.hpp"
#include "lib/text.hpp"

namespace vesnaro::check {

namespace {

using launcher::checkRequestedPath;
using launcher::isServablePath;
using launcher::PathRule;

struct Entry {
  std::string name;
  mode_t mode = 0;  // 0 when its status could not be read
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The folder's entries, sorted, each with its own status (links not followed).
Result<std::vector<Entry>> listFolder(const std::string& root, const std::string& relative) {
  Result<UniqueFd> fd = fs::openRooted(root, relative);
  if (!fd) return fd.error();
  // On success the stream owns the descriptor, so fd must then release it or it would be closed
  // twice. On failure fd still owns it and closes it on return.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) return Error::fromErrno(errno);
  (void)fd->release();
  std::vector<Entry> entries;
  while (const dirent* item = ::readdir(dir.get())) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat status{};
    // Asking relative to the open directory avoids resolving the path again. Not following links
    // keeps a link to a folder distinct from a real folder, on which the walk relies.
    bool known = ::fstatat(::dirfd(dir.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    entries.push_back(Entry{std::string(name), known ? status.st_mode : mode_t{0}});
  }
  // readdir gives no fixed order. Sorting makes the findings repeatable and settles which of two
  // names differing only in case enters the index first.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Whether a link leads to a folder inside root, as the rooted open follows it.
bool isFolderLink(const std::string& root, const std::string& path) {
  Result<UniqueFd> fd = fs::openRooted(root, path);
  struct stat status{};
  return fd && ::fstat(fd->get(), &status) == 0 && S_ISDIR(status.st_mode);
}

class Walker {
 public:
  explicit Walker(const std::string& root) { walk_.index.root = root; }

  // Moves the result out, so a Walker can be run only once, as an rvalue.
  Walk run() && {
    folder("", 0, std::nullopt);
    return std::move(walk_);
  }

 private:
  const std::string& root() const { return walk_.index.root; }

  // refused: why everything below is never served, when the folder's own name decides it.
  void folder(const std::string& path, int depth, const std::optional<std::string>& refused) {
    std::string shown = path + "/";
    // The root has depth 0, so folders at depth kMaxDepth are still listed and the first one below
    // them stops the descent. Under a refused folder this stays silent, because the refusal was
    // already reported.
    if (depth > kMaxDepth) {
      if (!refused) {
        report(shown, fmt::format("nested deeper than {} folders, not checked", kMaxDepth));
      }
      return;
    }
    Result<std::vector<Entry>> entries = listFolder(root(), path);
    if (!entries && path.empty()) return report(".", entries.error().message());
    if (!entries) {
      if (!refused) report(shown, openReason(entries.error()));
      return;
    }
    for (const Entry& entry : *entries) {
      std::string child = join(path, entry.name);
      // Indexed before it is judged, so a name that is never served can still be found in the
      // index.
      walk_.index.add(child);
      // A link to a folder fails this test and goes to file(), so the walk never descends through
      // links and cannot circle.
      if (S_ISDIR(entry.mode)) {
        subfolder(child, depth, refused);
      } else if (refused) {
        ++walk_.neverServed;
      } else {
        file(child, entry.mode);
      }
    }
  }

  void subfolder(const std::string& path, int depth, const std::optional<std::string>& refused) {
    if (refused) return folder(path, depth + 1, refused);
    std::optional<std::string> own = folderRefusal(path);
    if (own) report(path + "/", *own);
    folder(path, depth + 1, own);
  }

  // A folder's own name refuses everything below it when a plain name below it ("x") is refused.
  static std::optional<std::string> folderRefusal(const std::string& path) {
    // The name "x" is plain, so a refusal of "path/x" must come from the folder part and holds for
    // what lies below it.
    std::string below = path + "/x";
    PathRule rule = checkRequestedPath(below);
    if (rule == PathRule::kServable) return std::nullopt;
    if (isServablePath(path)) return "not a regular file";  // a folder at a top-level file's name
    return ruleReason(below, rule);
  }

  void file(const std::string& path, mode_t mode) {
    PathRule rule = checkRequestedPath(path);
    if (rule != PathRule::kServable) return neverServed(path, ruleReason(path, rule));
    // Pipes, sockets and devices are never opened: a request would only find them irregular.
    if (!S_ISREG(mode) && !S_ISLNK(mode)) return neverServed(path, "not a regular file");
    Result<launcher::ServedFile> served = launcher::openServedFile(root(), path);
    if (served) return addServed(path, *served);
    bool isLink = S_ISLNK(mode);
    // A second open tells a link to a folder from a link to some other irregular file. The folder
    // link is neither counted nor reported.
    if (isLink && served.error().is(launcher::notRegularFile()) && isFolderLink(root(), path)) {
      return;  // what lies below it is served under its own names
    }
    std::string reason = openReason(served.error());
    // The link itself was just listed, so "missing" can only refer to where it leads.
    neverServed(path, isLink && reason == "missing" ? "link target missing" : reason);
  }

  void addServed(const std::string& path, const launcher::ServedFile& served) {
    // For "css/a.css" rfind gives 3 and the name starts at 4. Without a slash, npos + 1 wraps to 0
    // and the whole path is the name.
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // A file whose type cannot be determined still counts as served, with an empty type.
    Result<std::string> type = serve::contentType(name, served.file.get());
    walk_.served.push_back(ServedEntry{path, type ? *type : ""});
  }

  void neverServed(const std::string& path, std::string reason) {
    ++walk_.neverServed;
    report(path, std::move(reason));
  }

  // The folder itself and index.html, the page: without them the launcher serves nothing.
  void report(std::string path, std::string reason) {
    bool isWholeWork = path == "." || path == launcher::requestedPath("/");
    Severity severity = isWholeWork ? Severity::kError : Severity::kWarning;
    walk_.findings.push_back(Finding{severity, std::move(path), 0, "", std::move(reason)});
  }

  Walk walk_;
};

}  // namespace

Walk walkWork(const std::string& root) { return Walker(root).run(); }

void WorkIndex::add(const std::string& path) {
  names.insert(path);
  // try_emplace keeps the first spelling: with "Logo.png" and "logo.png" added in sorted order,
  // the entry stays "Logo.png", while names holds both.
  byLowerCase.try_emplace(asciiLower(path), path);
}

// Gives the indexed spelling when path differs from it only in ASCII case: with just
// "img/Logo.png" indexed, "img/logo.png" returns "img/Logo.png". An exact match or an unknown name
// returns nullopt.
std::optional<std::string> WorkIndex::caseVariant(std::string_view path) const {
  auto found = byLowerCase.find(asciiLower(path));
  if (found == byLowerCase.end() || found->second == path) return std::nullopt;
  // Needed because byLowerCase holds one spelling per lowered name: path may exist exactly
  // although another spelling was stored.
  if (names.contains(path)) return std::nullopt;
  return found->second;
}

std::string ruleReason(std::string_view path, PathRule rule) {
  switch (rule) {
    case PathRule::kEmptySegment:
      return "empty segment";
    case PathRule::kHiddenSegment:
      return "hidden segment";
    case PathRule::kBackslashOrColon:
      return "backslash or colon in name";
    case PathRule::kServable:
      return "";
    case PathRule::kOutsideAllowList:
      break;
  }
  // Lowering the path tells a mere case mistake from a name the list does not have. If "img/a.png"
  // is servable, "Img/a.png" is reported as differing in case from "img"; a path without a slash
  // is shown whole.
  std::string lowered = asciiLower(path);
  if (!isServablePath(lowered)) return "outside the allow-list";
  return fmt::format("outside the allow-list (case differs from {})",
                     lowered.substr(0, lowered.find('/')));
}

std::string openReason(const Error& error) {
  if (error.is(fs::absoluteLinkTarget())) return "absolute link";
  if (error.is(fs::climbAboveRoot())) return "link leaves the folder";
  if (error.is(launcher::notRegularFile())) return "not a regular file";
  // An error without a system code becomes 0 and is described by its own message, so the default
  // branch can dereference the code.
  switch (error.systemCode().value_or(0)) {
    case ENOENT:
    case ENOTDIR:
      return "missing";
    case ELOOP:
      return fmt::format("link loop or more than {} links", fs::kMaxRootedLinks);
    // Opening a socket fails with ENXIO. file() filters sockets out by mode, but a link can still
    // lead to one.
    case ENXIO:
      return "not a regular file";
    case 0:
      return fmt::format("unreadable ({})", error.message());
    default:
      return fmt::format("unreadable ({})", describeErrno(*error.systemCode()));
  }
}

}  // namespace vesnaro::check
