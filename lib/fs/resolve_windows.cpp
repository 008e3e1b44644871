// Windows resolves a whole path at once: the final path of the folder or file it names, with
// every link and junction followed, is what a Unix walk of its components gives.
#include <fmt/format.h>

#include <cerrno>

#include "path.hpp"
#include "resolve.hpp"
#include "win32.hpp"

namespace vesnaro::fs {

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolute(path)) return cleanPath(path);
  std::wstring wide = win32::toWide(path);
  DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  DWORD n = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return win32::lastError("getwd");
  return cleanPath(win32::fromWide(std::wstring_view(full.data(), n)));
}

Result<std::string> evalSymlinks(std::string_view path) {
  Result<std::string> absolute = absolutePath(path);
  if (!absolute) return absolute.error();
  win32::UniqueHandle handle = win32::openForReading(win32::toWide(*absolute));
  if (!handle.isOpen()) return win32::lastError(fmt::format("lstat {}", path));
  Result<std::string> resolved = win32::finalPath(handle.get());
  if (!resolved) return resolved.error();
  return cleanPath(*resolved);
}

}  // namespace vesnaro::fs
