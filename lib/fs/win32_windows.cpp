/*
 * Carries paths between UTF-8 text and the Win32 calls. A path goes through toWide into
 * openForReading; the open handle then gives its resolved name through finalPath or becomes a
 * descriptor through toDescriptor. lastError reads the thread's last error code, so it has to run
 * before another Win32 call overwrites it.
 */
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "win32.hpp"

namespace vesnaro::fs::win32 {

std::wstring toWide(std::string_view utf8) {
  // This call only measures. The length is passed explicitly, so no terminator is counted; empty
  // input or a failure gives 0 and so an empty string.
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string fromWide(std::wstring_view wide) {
  // Tested before the shorter prefix, which it also starts with: \\?\UNC\server\share becomes
  // //server/share.
  bool isUnc = wide.starts_with(L"\\\\?\\UNC\\");
  if (isUnc) {
    wide.remove_prefix(8);
  } else if (wide.starts_with(L"\\\\?\\")) {
    wide.remove_prefix(4);
  }
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  std::replace(text.begin(), text.end(), '\\', '/');
  return isUnc ? "//" + text : text;
}

int errnoFromWindows(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

Error lastError(std::string_view context) {
  return Error::wrap(context, Error::fromErrno(errnoFromWindows(::GetLastError())));
}

// Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses folders; links are followed because
// FILE_FLAG_OPEN_REPARSE_POINT is absent.
UniqueHandle openForReading(const std::wstring& path) {
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

Result<std::string> finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError("final path");
    if (n < path.size()) return fromWide(std::wstring_view(path.data(), n));
    // When the buffer is too small, n is the size needed, so every retry is larger: n of 300
    // against 260 gives 301.
    path.resize(n + 1);
  }
}

Result<UniqueFd> toDescriptor(UniqueHandle handle) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  // On this path handle still owns the file and closes it on return.
  if (fd < 0) return Error::fromErrno(EMFILE);
  handle.release();  // the descriptor owns it now
  return UniqueFd(fd);
}

}  // namespace vesnaro::fs::win32
