// The run sequence: options, work directory, content types, static files, port, server,
// probe, ready line, stop signal, desktop, wait, shutdown.
#pragma once

#ifdef _WIN32
#include <cstdint>
#else
#include <sys/resource.h>
#endif

#include <string>
#include <string_view>
#include <vector>

#include "lib/context.hpp"
#include "lib/error.hpp"
#include "lib/flags.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/server.hpp"

namespace vesnaro::launcher {

#ifdef _WIN32
// No descriptor limit there; descriptorLimitTarget keeps its Unix meaning, and its tests.
using rlim_t = std::uint64_t;
inline constexpr rlim_t RLIM_INFINITY = ~rlim_t{0};
#endif

// The executable's start path as the system recorded it at exec, links unresolved, and the
// working directory (or the failure to read it) as of process start.
struct ProcessStart {
  std::string startPath;               // empty when the system recorded none
  Result<std::string> startDirectory;  // absolute
};
const ProcessStart& processStart();

// The folder that holds the application bundle: four parent steps up from the start path,
// made absolute with startDirectory when relative. A start path in macOS's App Translocation
// (a quarantined bundle run from a read-only copy of its own) fails with translocatedStart().
Result<std::string> defaultRoot(std::string_view startPath,
                                const Result<std::string>& startDirectory);
Result<std::string> defaultRoot();
const Error& translocatedStart();

// Drops a first argument of the form -psn_0_NNNN, the process serial number that Finder may pass
// on the first launch of a downloaded app; the option parser would refuse it.
void dropProcessSerialNumber(std::vector<std::string_view>& args);

// The soft descriptor limit to ask for: the hard limit, at most ceiling, and never less than
// the soft limit already in force.
rlim_t descriptorLimitTarget(rlim_t soft, rlim_t hard, rlim_t ceiling);

// Whether the stop-dialog task writes the dialog's failure: not when the stop signal ended it or
// was raised meanwhile, nor when the dialog died of an interrupt that raises the stop signal
// within a short grace, waited for here.
bool isStopDialogFailureReported(const Status& shown, const Context& stop);

// What the launcher answers on address: the local gate, then the session stream, then files.
// The session streams end when service does.
http::HandlerPtr serviceHandler(std::string address, http::HandlerPtr files, Context service);
// The engine settings the launcher serves with.
http::ServerOptions serviceOptions();

// Declares and parses the options into flags (ending the process on a malformed command line
// or a help request), then serves until stopped. Success only after a graceful shutdown that
// finished in time.
Status run(FlagSet& flags, int argc, char** argv);

// Runs once and turns the result into the failure report and the exit status; ends the process
// itself.
int mainEntry(int argc, char** argv);

}  // namespace vesnaro::launcher
