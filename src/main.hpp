// The run sequence: options, work directory, content types, static files, port, server,
// probe, ready line, stop signal, desktop, wait, shutdown.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/flags.hpp"

namespace vesnaro::launcher {

// The executable's start path as the system recorded it at exec, links unresolved, and the
// working directory (or the failure to read it) as of process start.
struct ProcessStart {
  std::string startPath;               // empty when the system recorded none
  Result<std::string> startDirectory;  // absolute
};
const ProcessStart& processStart();

// The folder that holds the application bundle: four parent steps up from the start path,
// made absolute with startDirectory when relative.
Result<std::string> defaultRoot(std::string_view startPath,
                                const Result<std::string>& startDirectory);
Result<std::string> defaultRoot();

// Declares and parses the options into flags (ending the process on a malformed command line
// or a help request), then serves until stopped. Success only after a graceful shutdown that
// finished in time.
Status run(FlagSet& flags, int argc, char** argv);

// Runs once and turns the result into the failure report and the exit status; ends the process
// itself.
int mainEntry(int argc, char** argv);

}  // namespace vesnaro::launcher
