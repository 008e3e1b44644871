/*
 * Fills status through the C library's fstat, then corrects only the type bits from the Windows
 * handle: anything but a disk file becomes a character device, and a disk handle with the
 * directory attribute becomes a folder.
 */
#include <io.h>

#include <cerrno>

#include "file_status.hpp"
#include "win32.hpp"

namespace vesnaro::fs {

Status fileStatus(int fd, struct stat& status) {
  if (::fstat(fd, &status) != 0) return Error::fromErrno(errno);
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    status.st_mode = static_cast<decltype(status.st_mode)>((status.st_mode & ~S_IFMT) | S_IFCHR);
    return {};
  }
  if (!::GetFileInformationByHandle(handle, &info)) return win32::lastError("fstat");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.st_mode = static_cast<decltype(status.st_mode)>((status.st_mode & ~S_IFMT) | S_IFDIR);
  }
  return {};
}

}  // namespace vesnaro::fs
