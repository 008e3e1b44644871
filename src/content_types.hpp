// The launcher's content-type table: the ten registrations start-up puts in the process-wide
// media-type registry, shared by every program that must send or judge types as the launcher does.
#pragma once

#include "lib/error.hpp"

namespace vesnaro::launcher {

// Registers the launcher's content types in the process-wide media-type registry.
Status installContentTypes();

}  // namespace vesnaro::launcher
