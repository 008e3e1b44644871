// The run sequence: options, work directory, content types, static files, port, server,
// probe, ready line, stop signal, desktop, wait, shutdown.
#pragma once

#include "lib/error.hpp"

namespace vesnaro::launcher {

// Runs once and turns the result into the failure report and the exit status.
int mainEntry(int argc, char** argv);

}  // namespace vesnaro::launcher
