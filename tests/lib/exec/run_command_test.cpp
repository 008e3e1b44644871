/*
 * Runs real scripts and program paths through runCommand and compares the Status, turned into
 * text, with the expected wording. The child's standard streams are the null device, so scripts
 * report back through a file or FIFO whose path they get as an argument. The cancellation tests
 * run the command on a second thread, learn from the FIFO that the child has got far enough, and
 * only then cancel.
 */
#include "lib/exec/run_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro {
namespace {

using testing::TempTree;
using namespace std::chrono_literals;

// Turns a hang into a failure. It must stay below the 30 and 60 second sleeps of the children, or
// a child that ended by itself could be taken for one that was ended in time.
constexpr auto kHangGuard = 20s;

// Writes an executable shell script into tree and returns its path.
std::string addScript(TempTree& tree, const std::string& name, const std::string& body) {
  // The tree entry has the form name=content. The mode is set afterwards because the script is
  // executed by its path, which needs the execute bit.
  tree.add(name + "=#!/bin/sh\n" + body + "\n");
  std::string path = tree.path(name);
  if (chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << path;
  return path;
}

// Gives "" for a file that cannot be opened as well as for an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string outcome(const Status& status) { return status ? "ok" : status.error().message(); }

struct OutcomeCase {
  const char* name;
  const char* script;
  const char* expected;  // "ok" for success
};

// GoogleTest finds this overload by its name and shows the case name in messages in place of the
// raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// In the signal rows $$ is the shell's own pid, so the direct child itself dies of the signal. The
// two no_core rows set the core size to 0 because their expected text has no "(core dumped)"
// suffix.
const OutcomeCase kOutcomeCases[] = {
    {"exit_zero", "exit 0", "ok"},
    {"exit_three", "exit 3", "exit status 3"},
    {"exit_255", "exit 255", "exit status 255"},
    {"sigkill", "kill -KILL $$", "signal: killed"},
    {"sigterm", "kill -TERM $$", "signal: terminated"},
    {"sighup", "kill -HUP $$", "signal: hangup"},
    {"sigint", "trap - INT; kill -INT $$", "signal: interrupt"},
    {"sigusr1", "kill -USR1 $$", "signal: user defined signal 1"},
    {"sigpipe", "kill -PIPE $$", "signal: broken pipe"},
    {"sigsegv_no_core", "ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
    {"sigabrt_no_core", "ulimit -c 0; kill -ABRT $$", "signal: aborted"},
};

class CommandOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CommandOutcome, ReportsHowTheChildEnded) {
  TempTree tree;
  std::string script = addScript(tree, "run.sh", GetParam().script);
  Status status = runCommand(script, {});
  EXPECT_EQ(outcome(status), GetParam().expected);
  // Only an interrupt is told apart, for whoever must know whether Ctrl+C ended the child.
  EXPECT_EQ(!status && status.error().is(childInterrupted()),
            std::string_view(GetParam().name) == "sigint");
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, CommandOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandOutcomeCore, ReportsCoreDump) {
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  // A pattern that starts with a pipe sign hands the core to a program instead of writing a file.
  // The pattern is also empty where /proc has no such entry.
  if (limit.rlim_max == 0 || pattern.empty() || pattern[0] == '|') {
    GTEST_SKIP() << "core files cannot be written here (hard limit 0 or piped core_pattern)";
  }
  TempTree tree;
  // Changes to the script's own folder first, so a core file with a relative name lands in the
  // temp tree and not in the working directory of the tests.
  std::string script =
      addScript(tree, "crash.sh", "ulimit -c unlimited; cd \"$(dirname \"$0\")\"; kill -SEGV $$");
  EXPECT_EQ(outcome(runCommand(script, {})), "signal: segmentation fault (core dumped)");
}

struct StartFailureCase {
  const char* name;
  const char* entry;    // TempTree entry, "" for none
  const char* program;  // relative to the tree unless absolute
  const char* reason;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

// An entry that ends in a slash makes a folder. Executing a folder is refused like a file without
// the execute bit, while a path that leads through a plain file fails with its own reason.
const StartFailureCase kStartFailureCases[] = {
    {"missing", "", "/no/such", "no such file or directory"},
    {"missing_in_folder", "bin/", "bin/nothing", "no such file or directory"},
    {"not_executable", "plain.sh=#!/bin/sh\nexit 0\n", "plain.sh", "permission denied"},
    {"directory", "bin/", "bin", "permission denied"},
    {"not_a_folder", "file=x", "file/inside", "not a directory"},
};

class CommandStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(CommandStartFailure, ReportsForkExecWithTheProgram) {
  TempTree tree;
  if (*GetParam().entry != '\0') tree.add(GetParam().entry);
  std::string program = GetParam().program;
  // The message must name the program just as it was passed, so the full path is built once and
  // used for both the call and the expected text.
  if (program[0] != '/') program = tree.path(program);
  EXPECT_EQ(outcome(runCommand(program, {"arg"})),
            "fork/exec " + program + ": " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(All, CommandStartFailure, ::testing::ValuesIn(kStartFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each argument reaches the child as one argument, byte for byte.
TEST(CommandArguments, ArriveUnchanged) {
  TempTree tree;
  std::string out = tree.path("args");
  // The script shifts the output path away, then writes its own path and each argument followed by
  // a zero byte. Line feeds occur inside the arguments, but a zero byte cannot, so it is the one
  // clear separator; the empty argument shows up as a lone zero byte.
  std::string script =
      addScript(tree, "args.sh", "out=$1; shift; printf '%s\\0' \"$0\" \"$@\" > \"$out\"");
  const std::vector<std::string> args = {out,
                                         "two words",
                                         "\"double\" and 'single'",
                                         "back\\slash\\n",
                                         "line\nbreak\n",
                                         "",
                                         "$HOME `id` $(id)",
                                         "*",
                                         "-e",
                                         "; exit 9",
                                         "中文 ✓"};
  ASSERT_EQ(outcome(runCommand(script, args)), "ok");
  std::string expected = script + '\0';
  // Starts at 1 because args[0] is the output path, which the script shifted away.
  for (size_t i = 1; i < args.size(); ++i) expected += args[i] + '\0';
  EXPECT_EQ(readFile(out), expected);
}

TEST(CommandEnvironment, InheritsEnvironmentAndWorkingDirectory) {
  TempTree tree;
  std::string out = tree.path("env");
  std::string script =
      addScript(tree, "env.sh", "printf '%s|%s' \"$VESNARO_EXEC_PROBE\" \"$(pwd -P)\" > \"$1\"");
  ASSERT_EQ(setenv("VESNARO_EXEC_PROBE", "probe value", 1), 0);
  Status status = runCommand(script, {out});
  // Cleared before the outcome is asserted, so a failure cannot leave the variable set for later
  // tests.
  unsetenv("VESNARO_EXEC_PROBE");
  ASSERT_EQ(outcome(status), "ok");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char resolved[4096];
  // pwd -P prints the path with symbolic links resolved, so the expected path is resolved too.
  ASSERT_NE(realpath(cwd, resolved), nullptr);
  EXPECT_EQ(readFile(out), std::string("probe value|") + resolved);
}

TEST(CommandStreams, AreTheNullDevice) {
  if (access("/proc/self/fd/0", F_OK) != 0) GTEST_SKIP() << "no /proc on this system";
  TempTree tree;
  std::string out = tree.path("streams");
  // Inside $(...) the value of $$ is still the pid of the script's shell, so the links are those
  // of the child and not of the subshell, whose output is a pipe.
  std::string script = addScript(
      tree, "streams.sh",
      "links=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done); echo \"$links\" > \"$1\"");
  ASSERT_EQ(outcome(runCommand(script, {out})), "ok");
  EXPECT_EQ(readFile(out), "/dev/null\n/dev/null\n/dev/null\n");
}

// A descriptor that lacks close-on-exec (as a library might leave one) must not reach the child.
TEST(CommandDescriptors, NoInheritableDescriptorLeaks) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // The writer stays open here, so reading an empty pipe would block; non-blocking, it returns -1
  // with EAGAIN, which is the proof that nothing leaked.
  ASSERT_EQ(fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(writer.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_LT(writer.get(), 10) << "the shell addresses single-digit descriptors only";
  TempTree tree;
  std::string out = tree.path("ran");
  // With the descriptor absent the first echo fails and the shell goes on; "ran" in the file shows
  // that the script got past that attempt.
  std::string script = addScript(
      tree, "leak.sh", "echo leaked >&" + std::to_string(writer.get()) + "; echo ran > \"$1\"");
  ASSERT_EQ(outcome(runCommand(script, {out})), "ok");
  ASSERT_EQ(readFile(out), "ran\n");
  char buffer[16];
  ssize_t got = read(reader.get(), buffer, sizeof buffer);
  EXPECT_EQ(got, -1) << std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_EQ(errno, EAGAIN);
}

// The child traps the polite signals and holds a FIFO open, so only an immediate SIGKILL ends it.
class CommandCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.add("started|");
    // Ignored signals stay ignored across exec, and exec keeps the pid, so the sleep is the very
    // process that runCommand started.
    script_ =
        addScript(tree_, "wait.sh", "trap '' TERM INT HUP QUIT; echo up > \"$1\"; exec sleep 60");
  }
  std::future<Status> start(const Context& cancel) {
    // The context is captured by value, so the pointer passed on stays valid for the whole call.
    // The fixture is used through this, which holds because the future's destructor waits for the
    // thread.
    return std::async(std::launch::async, [this, cancel] {
      return runCommand(script_, {tree_.path("started")}, &cancel);
    });
  }
  // The next line the child writes, "" when none comes. Opened read-write so a child that never
  // writes cannot leave the open blocked.
  std::string nextLine() {
    UniqueFd fifo(open(tree_.path("started").c_str(), O_RDWR | O_CLOEXEC));
    if (!fifo.isOpen()) return "";
    pollfd ready{fifo.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(kHangGuard / 1ms)) != 1) return "";
    char line[32] = {};
    // Takes whatever is there, so it yields a single line only because the child writes one and
    // then stops or sleeps. One byte is kept back for the closing zero.
    ssize_t n = read(fifo.get(), line, sizeof line - 1);
    return n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
  }
  // Blocks until the child has written its line, i.e. it is running.
  void awaitStarted() { ASSERT_EQ(nextLine(), "up\n") << "the child never started"; }

  TempTree tree_;
  std::string script_;
};

TEST_F(CommandCancel, CancelWhileRunningKillsAtOnce) {
  Context cancel = Context::withCancel();
  std::future<Status> result = start(cancel);
  // A cancellation that came before the start would give "context canceled" instead of a kill.
  awaitStarted();
  cancel.cancel();
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(outcome(result.get()), "signal: killed");
}

// Ctrl+Z stops the dialog and fg may continue it; neither may cost the cancellation its kill.
struct StoppedCase {
  const char* name;
  bool continued;  // SIGCONT before the cancellation
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class CommandCancelStopped : public CommandCancel,
                             public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(CommandCancelStopped, StillKillsTheChild) {
  script_ = addScript(tree_, "stop.sh",
                      "trap '' TERM INT HUP QUIT; echo $$ > \"$1\"; kill -STOP $$; echo up > "
                      "\"$1\"; exec sleep 30");
  Context cancel = Context::withCancel();
  std::future<Status> result = start(cancel);
  // atoi turns an empty line into 0, which the next check catches.
  pid_t child = static_cast<pid_t>(std::atoi(nextLine().c_str()));
  ASSERT_GT(child, 0) << "the child never wrote its pid";
  siginfo_t info{};
  // WNOWAIT leaves the child's state in place for the wait inside runCommand. WEXITED is there so
  // that a child that died early ends this wait too.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_code, CLD_STOPPED);
  // SIGCONT is sent only after the stop was seen; sent earlier it would be lost and the child
  // would stay stopped. The "up" line can come only once the child runs again.
  if (GetParam().continued) {
    ASSERT_EQ(kill(child, SIGCONT), 0);
    awaitStarted();
  }
  cancel.cancel();
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(outcome(result.get()), "signal: killed");
}

const StoppedCase kStoppedCases[] = {
    {"cancelled_while_stopped", false},
    {"stopped_then_continued", true},
};

INSTANTIATE_TEST_SUITE_P(All, CommandCancelStopped, ::testing::ValuesIn(kStoppedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandCancel, CancelBeforeStartRunsNothing) {
  Context cancel = Context::withCancel();
  cancel.cancel();
  std::string marker = tree_.path("marker");
  std::string script = addScript(tree_, "mark.sh", "echo ran > \"$1\"");
  EXPECT_EQ(outcome(runCommand(script, {marker}, &cancel)), "context canceled");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // Shows that the script can write the marker, so its absence above means that nothing ran.
  EXPECT_EQ(outcome(runCommand(script, {marker})), "ok") << "the same command runs uncancelled";
  EXPECT_EQ(readFile(marker), "ran\n");
}

}  // namespace
}  // namespace vesnaro
