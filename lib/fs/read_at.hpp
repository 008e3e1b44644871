// readFullAt: a positioned read that does not stop short of what was asked until the file ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../error.hpp"

namespace vesnaro::fs {

// Reads up to length bytes of fd from offset into out with pread(2), again after a short read or
// EINTR: the bytes read, fewer than length only where the file ends. The file position is not
// used. Errors: the system's (ESPIPE for a pipe or socket).
Result<std::size_t> readFullAt(int fd, char* out, std::size_t length, std::uint64_t offset);

}  // namespace vesnaro::fs
