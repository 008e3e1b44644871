// Windows opens a whole path in one call and follows links and junctions inside it by itself,
// so the rooted open there judges what was opened: the handle's final path must lie inside the
// root's, which no link or junction, however made, can get past. Names Windows would open as
// something else (a device, a name it trims, a short 8.3 alias) are refused before the open.
// Wine shows no link's target text to Windows programs, so an absolute link to a file inside
// the root is followed there, not refused as on Unix.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "path.hpp"
#include "rooted_escape.hpp"
#include "rooted_open.hpp"
#include "win32.hpp"

namespace vesnaro::fs {

namespace {

Error notFound(std::string_view relative) {
  return Error::wrap(fmt::format("open {}", relative), Error::fromErrno(ENOENT));
}

// Whether folder/segment reaches a file by its own long name, not by the 8.3 alias Windows
// keeps beside it (PROGRA~1 for "Program Files"); only a name with "~" can be such an alias.
bool isLongName(const std::wstring& folder, std::string_view segment) {
  if (segment.find('~') == std::string_view::npos) return true;
  std::wstring name = win32::toWide(segment);
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((folder + L"\\" + name).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return ::CompareStringOrdinal(found.cFileName, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool isInside(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() &&
                          (path[root.size()] == '/' || root.ends_with('/')));
}

}  // namespace

Result<UniqueFd> openRooted(std::string_view root, std::string_view relative) {
  win32::UniqueHandle rootHandle = win32::openForReading(win32::toWide(root));
  BY_HANDLE_FILE_INFORMATION rootInfo{};
  if (!rootHandle.isOpen() || !::GetFileInformationByHandle(rootHandle.get(), &rootInfo) ||
      (rootInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error::wrap(fmt::format("open {}", root), Error::fromErrno(ENOTDIR));
  }
  Result<std::string> rootFinal = win32::finalPath(rootHandle.get());
  if (!rootFinal) return rootFinal.error();
  // The long-path form: Windows reads no device name and trims nothing in it.
  std::wstring path = L"\\\\?\\" + win32::toWide(*rootFinal);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  std::vector<std::size_t> folderEnds;  // where each segment begins in path, for ".."
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = std::min(relative.find('/', start), relative.size());
    std::string_view segment = relative.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (folderEnds.empty()) return escapesRoot(relative, climbAboveRoot());
      path.resize(folderEnds.back());
      folderEnds.pop_back();
      continue;
    }
    if (isWindowsHazardName(segment) || !isLongName(path, segment)) return notFound(relative);
    folderEnds.push_back(path.size());
    path += L"\\" + win32::toWide(segment);
  }
  win32::UniqueHandle handle = win32::openForReading(path);
  if (!handle.isOpen()) return win32::lastError(fmt::format("open {}", relative));
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return notFound(relative);
  Result<std::string> opened = win32::finalPath(handle.get());
  if (!opened) return opened.error();
  // A link or junction that led out: the climb above root, whatever its target's form.
  if (!isInside(*opened, *rootFinal)) return escapesRoot(relative, climbAboveRoot());
  return win32::toDescriptor(std::move(handle));
}

Result<UniqueFd> openRootedByWalk(std::string_view root, std::string_view relative) {
  return openRooted(root, relative);
}

}  // namespace vesnaro::fs
