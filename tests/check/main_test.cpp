// The built checker as an author runs it: its command line, exit statuses and the demo work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::check {
namespace {

using namespace std::chrono_literals;
using vesnaro::testing::ExitReport;
using vesnaro::testing::Process;
using vesnaro::testing::SpawnOptions;

// Runs the built checker as a child process on temporary trees or the demo work and compares its
// exit status and output, mostly word for word. runCheck spawns, waits and collects the streams;
// the test of an unwritable report spawns for itself because it has to replace the child's
// standard output. The cases expect status 2 for a bad command line, 1 for an error finding or an
// unwritten report, and 0 for help, warnings or no findings.
struct CheckOutput {
  ExitReport exit;
  std::string out;
  std::string err;
};

CheckOutput runCheck(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = VESNARO_CHECK_PATH;
  // The list starts with the program's own name, so the caller's arguments go after it.
  options.args = {"vesnaro-check"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  Result<Process> process = Process::spawn(std::move(options));
  if (!process) {
    // ASSERT macros need a void function, so a failed spawn is recorded here and an empty result
    // returned.
    ADD_FAILURE() << process.error().message();
    return {};
  }
  vesnaro::testing::ExitOutcome exit = process->wait(30s);
  EXPECT_TRUE(exit.report) << describe(exit);
  // Without a report the expectation above has already failed; the default only avoids reading an
  // empty optional.
  return {exit.report.value_or(ExitReport{}), process->stdoutText(), process->stderrText()};
}

// Compared as a whole, so the tab after the four spaces counts too.
constexpr const char* kUsage =
    "Usage of vesnaro-check:\n"
    "  -all\n"
    "    \tList the findings in files the page never reaches one by one, not one line per kind\n"
    "  -json\n"
    "    \tPrint the findings as one JSON document\n"
    "  DIR\n"
    "    \tThe exported work directory to check\n";

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;  // the line before the usage; nullptr when none
};
void PrintTo(const CommandCase& row, std::ostream* out) { *out << row.name; }

// Options end at the first argument that is not one: in "a -json", "-json" is taken as a second
// directory and named in the message.
const CommandCase kCommandCases[] = {
    {"help", {"-h"}, 0, nullptr},
    {"help_two_hyphens", {"--help"}, 0, nullptr},
    {"no_directory", {}, 2, "work directory missing"},
    {"json_without_directory", {"-json"}, 2, "work directory missing"},
    {"two_directories", {"a", "b"}, 2, "more than one work directory: b"},
    {"option_after_directory", {"a", "-json"}, 2, "more than one work directory: -json"},
    {"unknown_option", {"-x", "a"}, 2, "flag provided but not defined: -x"},
    {"bad_boolean",
     {"-json=maybe", "a"},
     2,
     "invalid boolean value \"maybe\" for -json: parse error"},
};

class CommandLine : public ::testing::TestWithParam<CommandCase> {};
TEST_P(CommandLine, UsageOnStandardError) {
  CheckOutput run = runCheck(GetParam().args);
  EXPECT_EQ(run.exit, vesnaro::testing::exitedWith(GetParam().status));
  // Help has no message line, so standard error must then hold the usage alone.
  std::string message = GetParam().message ? std::string(GetParam().message) + "\n" : "";
  EXPECT_EQ(run.err, message + kUsage);
  EXPECT_EQ(run.out, "");
}
INSTANTIATE_TEST_SUITE_P(All, CommandLine, ::testing::ValuesIn(kCommandCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Warnings leave the status at 0, so the status alone would not show a finding; the report is
// searched for both severities as well.
TEST(CheckRun, DemoWorkIsClean) {
  CheckOutput run = runCheck({VESNARO_SOURCE_DIR "/examples/demo"});
  EXPECT_EQ(run.exit, vesnaro::testing::exitedWith(0)) << run.out;
  EXPECT_EQ(run.out.find("error:"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("warning:"), std::string::npos) << run.out;
  // The leading space keeps a count such as "10 files never served" from matching.
  EXPECT_NE(run.out.find(" 0 files never served, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" 0 references failing\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// One tree is checked twice. The page first names a missing image, which is an error; once that
// image exists, only the warning for notes.txt is left and the status falls to 0.
TEST(CheckRun, AnErrorExitsOneAndWarningsAlone) {
  vesnaro::testing::TempTree tree({"index.html=<img src=\"assets/none.png\">", "notes.txt"});
  // Spelled with two hyphens here and with one in the usage; both must work.
  CheckOutput failing = runCheck({"--json", tree.root()});
  EXPECT_EQ(failing.exit, vesnaro::testing::exitedWith(1));
  EXPECT_NE(failing.out.find("{\"severity\": \"error\", \"path\": \"index.html\", \"line\": 1, "
                             "\"target\": \"assets/none.png\", \"reason\": \"missing\"}"),
            std::string::npos)
      << failing.out;
  tree.add("assets/none.png");
  CheckOutput warned = runCheck({tree.root()});
  EXPECT_EQ(warned.exit, vesnaro::testing::exitedWith(0));
  // The two served files are index.html and the added image, and the one reference is the page's
  // img.
  EXPECT_EQ(warned.out,
            "warning: notes.txt: outside the allow-list\n"
            "2 files served, 1 file never served, 1 reference checked, 0 references failing\n");
}

// A fault in a file the page never loads leaves the exit status alone, listed or summed up.
TEST(CheckRun, AllListsWhatThePageNeverReaches) {
  // The page holds only "x" and refers to nothing, so old.js is servable but unreached. Its import
  // resolves beside it, to assets/gone.js.
  vesnaro::testing::TempTree tree({"index.html=x", "assets/old.js=import './gone.js';"});
  CheckOutput summed = runCheck({tree.root()});
  EXPECT_EQ(summed.exit, vesnaro::testing::exitedWith(0));
  // The broken import is summed up in the warning but stays out of the reference counts, which
  // both read 0.
  EXPECT_EQ(summed.out,
            "warning: .: 1 finding in 1 file the page never reaches: missing (-all lists them)\n"
            "2 files served, 0 files never served, 0 references checked, 0 references failing\n");
  CheckOutput listed = runCheck({"-all", tree.root()});
  EXPECT_EQ(listed.exit, vesnaro::testing::exitedWith(0));
  EXPECT_EQ(listed.out,
            "warning: assets/old.js:1: ./gone.js: missing (assets/gone.js) (in a file the page "
            "never reaches)\n"
            "2 files served, 0 files never served, 0 references checked, 0 references failing\n");
}

// A clean work whose report cannot be written is no pass: standard output closed, or (where the
// system has one) a device that takes nothing.
TEST(CheckRun, ReportNotWrittenExitsOne) {
  vesnaro::testing::TempTree tree({"index.html=x"});
  // Writes to this device fail for lack of space. Where it does not exist the descriptor is not
  // open, and the loop skips that case.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  for (bool isClosed : {true, false}) {
    if (!isClosed && !full.isOpen()) continue;
    SpawnOptions options;
    options.program = VESNARO_CHECK_PATH;
    options.args = {"vesnaro-check", tree.root()};
    options.stdoutClosed = isClosed;
    // Puts the device in place of the child's standard output; in the other case the child starts
    // with that descriptor closed.
    if (!isClosed) options.descriptors = {{full.get(), STDOUT_FILENO}};
    Result<Process> process = Process::spawn(std::move(options));
    // Ends the test on a failed spawn, since process is dereferenced from here on.
    ASSERT_TRUE(process) << process.error().message();
    vesnaro::testing::ExitOutcome exit = process->wait(30s);
    ASSERT_TRUE(exit.report) << describe(exit);
    EXPECT_EQ(*exit.report, vesnaro::testing::exitedWith(1));
    // The reason must name the actual write failure, so it differs between the two cases.
    EXPECT_EQ(process->stderrText(),
              std::string("vesnaro-check: report not written: ") +
                  (isClosed ? "bad file descriptor" : "no space left on device") + "\n");
  }
}

// The command line itself is well formed, so the status is 1 and not 2, and the fault appears as a
// finding on standard output, followed by a summary of zeros.
TEST(CheckRun, MissingFolderIsAnError) {
  vesnaro::testing::TempTree tree;
  CheckOutput run = runCheck({tree.path("gone")});
  EXPECT_EQ(run.exit, vesnaro::testing::exitedWith(1));
  EXPECT_EQ(run.out, "error: .: lstat " + tree.path("gone") +
                         ": no such file or directory\n"
                         "0 files served, 0 files never served, 0 references checked, 0 "
                         "references failing\n");
}

}  // namespace
}  // namespace vesnaro::check
