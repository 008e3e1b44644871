/*
 * Asks fstat about an open descriptor and returns errno as an Error.
 */
#include "file_status.hpp"

#include <cerrno>

namespace vesnaro::fs {

Status fileStatus(int fd, struct stat& status) {
  if (::fstat(fd, &status) != 0) return Error::fromErrno(errno);
  return {};
}

}  // namespace vesnaro::fs
