// Process: a child program started for a test, with its standard streams on pipes, its output
// read under deadlines, signals sent by pid, and its end awaited with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace vesnaro::testing {

struct SpawnOptions {
  std::string program;            // the file executed
  std::vector<std::string> args;  // args[0] is the program's own name as the child sees it
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits ours
  std::string directory;                        // the child's working directory; empty: ours
  bool stdoutClosed = false;                    // start the child with descriptor 1 closed
  bool stdoutFull = false;    // descriptor 1 is a pipe already full: the first write blocks
  bool stdoutUnread = false;  // descriptor 1 is a pipe with no reader: a write raises SIGPIPE
  bool ownGroup = false;      // the child leads a process group of its own, killed whole at the end
  // {ours, the child's}: each of our descriptors is handed down under the child's number.
  std::vector<std::pair<int, int>> descriptors;
};

struct ExitReport {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status, or the signal number
  bool operator==(const ExitReport&) const = default;
};
ExitReport exitedWith(int code);
ExitReport killedBy(int signal);
std::string describe(const ExitReport& report);  // "exit status 1", "killed by SIGINT"

// What a wait saw: the child's end, or that it was still running when the wait ran out.
struct ExitOutcome {
  std::optional<ExitReport> report;     // nullopt: still running
  std::chrono::milliseconds waited{0};  // the wait that ran out, when still running
  bool operator==(const ExitReport& other) const { return report == other; }
};
std::string describe(const ExitOutcome& outcome);  // or "still running after 5 s"

// Failed comparisons print words, not bytes.
void PrintTo(const ExitReport& report, std::ostream* out);
void PrintTo(const ExitOutcome& outcome, std::ostream* out);

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<Process> spawn(SpawnOptions options);
  // A child still running is killed and reaped.
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;

  // -1 once reaped.
  pid_t pid() const { return pid_; }

  // The bytes of the first single read from standard output; nullopt on timeout or EOF.
  std::optional<std::string> readFirstChunk(Clock::duration timeout);
  // Reads standard output until what was read holds needle; nullopt on timeout or EOF.
  std::optional<std::string> readStdoutUntil(std::string_view needle, Clock::duration timeout);
  // Reads both streams until seen() holds; false on timeout or once both have ended.
  bool readUntil(const std::function<bool(const Process&)>& seen, Clock::duration timeout);

  Status signal(int number);
  void closeStdin() { stdin_.reset(); }

  // Waits for the end, reading both streams meanwhile so the child never blocks on them.
  ExitOutcome wait(Clock::duration timeout);
  // Everything read so far; after wait() returned, everything the child wrote.
  const std::string& stdoutText() const { return stdoutText_; }
  const std::string& stderrText() const { return stderrText_; }

 private:
  Process() = default;
  // Appends what is readable now; false once the stream has ended.
  bool drain(UniqueFd& fd, std::string& into);

  pid_t pid_ = -1;  // -1 once reaped
  bool ownGroup_ = false;
  UniqueFd stdin_;
  UniqueFd stdout_;  // non-blocking; empty once at EOF
  UniqueFd stderr_;  // non-blocking; empty once at EOF
  UniqueFd pidFd_;   // readable once the child has ended, where the system offers it
  std::string stdoutText_;
  std::string stderrText_;
  std::optional<ExitReport> report_;  // set once reaped
};

// What produce returns when run in a forked child that, as root, first drops to nobody, since
// root reads any file and permissions would prove nothing; "pipe failed" or "child failed" when
// the child could not give it.
std::string outputAsUnprivileged(const std::function<std::string()>& produce);

}  // namespace vesnaro::testing
