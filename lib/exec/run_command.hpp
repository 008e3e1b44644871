// runCommand: runs one program directly (no shell, no PATH search) and reports how it ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/context.hpp"
#include "lib/error.hpp"

namespace vesnaro {

// Runs program (an absolute path) with args after argv[0] = program, standard streams on
// /dev/null, this process's environment and working directory, and no other descriptor of
// ours. Blocks until the child has ended. Success on exit 0; otherwise "exit status N",
// "signal: NAME" (+ " (core dumped)"), or "fork/exec PROGRAM: REASON" when it cannot start.
// When cancel is done before the start, returns its error and starts nothing; when it is
// done while the child runs, the child is killed with SIGKILL at once and its own outcome
// ("signal: killed") is returned.
Status runCommand(std::string_view program, const std::vector<std::string>& args,
                  const Context* cancel = nullptr);

// What runCommand's error is when SIGINT ended the child ("signal: interrupt"; is() sees it). A
// terminal's Ctrl+C sends it to the child as well as to us when the child shares our group.
const Error& childInterrupted();

}  // namespace vesnaro
