// fileStatus: the status of an open file, its type as the system itself tells it.
#pragma once

#include <sys/stat.h>

#include "../error.hpp"

namespace vesnaro::fs {

// fstat(2). On Windows the C library calls every disk file regular, folders included, so the
// type there comes from the handle's own attributes. Errors: the system's.
Status fileStatus(int fd, struct stat& status);

}  // namespace vesnaro::fs
