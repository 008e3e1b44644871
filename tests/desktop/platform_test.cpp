/*
 * Checks how a dialog program is found, started and judged by its end: the osascript argument list
 * on every platform and, except on Apple ones, the lookup, the stop dialog and the failure alert.
 * The dialog tests run a shell script in place of zenity; it records its arguments in a temporary
 * tree and then exits, kills itself or hangs. Tests compare that record and the returned status,
 * flattened to text. Where another thread or process must reach a point first, they wait on a FIFO
 * or a promise before raising the stop.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"
#include "src/main.hpp"
#include "src/platform_scripts.hpp"
#include "tests/support/temp_tree.hpp"
#ifndef __APPLE__
#include "src/platform_linux.hpp"
#endif

namespace vesnaro::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// Overlapping matches count, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t countOf(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

struct ScriptCase {
  const char* name;
  std::string_view script;
};

// GoogleTest finds PrintTo through the parameter's namespace, so it must stay beside the type;
// failures then print the case name instead of raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

const ScriptCase kScriptCases[] = {
    {"stop_dialog", kStopDialogScript},
    {"failure_alert", kFailureAlertScript},
};

class AppleScript : public ::testing::TestWithParam<ScriptCase> {};

// The URL or the message reaches the script only as its argument: whatever it holds (quotes,
// backslashes, line breaks, AppleScript of its own), osascript gets the constant script and the
// text beside it, and the script reads that argument once.
TEST_P(AppleScript, TakesItsTextOnlyAsAnArgument) {
  const ScriptCase& c = GetParam();
  // A plain URL, a text that would close a string literal and add statements if it were spliced
  // into the script, and an empty text, which must still arrive as an argument of its own.
  const std::string_view kTexts[] = {
      "http://127.0.0.1:18760/",
      "a \"quoted\" \\ text\nend run\ndo shell script \"touch /tmp/x\"",
      "",
  };
  for (std::string_view text : kTexts) {
    EXPECT_EQ(osascriptArguments(c.script, text),
              (std::vector<std::string>{"-e", std::string(c.script), std::string(text)}));
  }
  EXPECT_TRUE(c.script.starts_with("on run argv\n")) << c.script;
  // One "argv" is in the "on run argv" header and the other inside "item 1 of argv", so the two
  // counts together rule out any further use.
  EXPECT_EQ(countOf(c.script, "argv"), 2u) << "declared once, read once";
  EXPECT_EQ(countOf(c.script, "item 1 of argv"), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, AppleScript, ::testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef __APPLE__

// Upper bound for waits that normally end far sooner; reaching it fails the test.
constexpr auto kHangGuard = 20s;

// A file that cannot be opened reads as an empty string, so a missing record later looks like an
// empty argument list.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Blocks until a line arrives in the FIFO at path. Opened read-write, so a writer that never
// starts cannot leave the open blocked.
void awaitLine(const std::string& path) {
  UniqueFd fifo(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fifo.isOpen()) << path;
  pollfd ready{fifo.get(), POLLIN, 0};
  // The guard becomes 20000 milliseconds; poll gives 1 once data is there and 0 on timeout. The
  // line itself stays unread. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(poll(&ready, 1, static_cast<int>(kHangGuard / 1ms)), 1) << "nothing started";
}

// Splits the NUL-terminated arguments a fake dialog program recorded.
std::vector<std::string> recordedArgs(const std::string& path) {
  // "a\0b\0" gives {"a", "b"}, with start moving 0, 2, 4. Empty arguments are kept, and bytes
  // after the last NUL are dropped.
  std::string text = readFile(path);
  std::vector<std::string> args;
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// shows the message.
std::string outcome(const Status& status) { return status ? "ok" : status.error().message(); }

void makeExecutable(const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path; }

struct FindCase {
  const char* name;
  std::vector<const char*> entries;
  bool executable;    // chmod 0755 every file in the tree
  const char* found;  // relative to the tree; "" for none
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// Folder a is searched before b. A link that leads to a program is returned under its own path,
// not its target's.
const FindCase kFindCases[] = {
    {"first_dir_wins", {"a/zenity", "b/zenity"}, true, "a/zenity"},
    {"later_dir", {"a/", "b/zenity"}, true, "b/zenity"},
    {"not_executable_skipped", {"a/zenity", "b/"}, false, ""},
    {"directory_skipped", {"a/zenity/", "b/zenity"}, true, "b/zenity"},
    {"link_to_program", {"a/zenity -> ../b/real", "b/real"}, true, "a/zenity"},
    {"dangling_link_skipped", {"a/zenity -> ../b/none", "b/"}, true, ""},
    {"absent", {"a/", "b/"}, true, ""},
};

class ProgramLookup : public ::testing::TestWithParam<FindCase> {};

TEST_P(ProgramLookup, TakesTheFirstExecutableFile) {
  TempTree tree;
  for (const char* entry : GetParam().entries) tree.add(entry);
  if (GetParam().executable) {
    for (const char* file : {"a/zenity", "b/zenity", "b/real"}) {
      struct stat info{};
      // lstat does not follow links, so the dangling link and the directory cases are left alone,
      // and a link's target gets its mode through its own entry. Names a case lacks fail lstat and
      // are skipped.
      if (lstat(tree.path(file).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        makeExecutable(tree.path(file));
      }
    }
  }
  // dirs only views these strings, so they must outlive the lookup.
  std::string a = tree.path("a"), b = tree.path("b");
  const std::string_view dirs[] = {a, b};
  std::optional<std::string> found = desktop::findProgram("zenity", dirs);
  EXPECT_EQ(found.value_or(""), *GetParam().found ? tree.path(GetParam().found) : "");
}

INSTANTIATE_TEST_SUITE_P(All, ProgramLookup, ::testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in for zenity that records its arguments and then behaves as its body says.
class FakeDialog : public ::testing::Test {
 protected:
  void SetUp() override { tree_.add("started|"); }
  std::string program(const std::string& then) {
    // The shell's printf repeats its format for each argument, ending each with a NUL. Recording
    // comes before the body, so the arguments are on disk even when the body kills the script.
    tree_.add("zenity=#!/bin/sh\nprintf '%s\\0' \"$@\" > " + tree_.path("args") + "\n" + then +
              "\n");
    makeExecutable(tree_.path("zenity"));
    return tree_.path("zenity");
  }
  std::vector<std::string> args() const { return recordedArgs(tree_.path("args")); }
  // The redirection creates the file as soon as the script runs, so its existence proves a start.
  bool ran() const { return access(tree_.path("args").c_str(), F_OK) == 0; }

  TempTree tree_;
};

const char kUrl[] = "http://127.0.0.1:18760/";

TEST_F(FakeDialog, StopDialogShowsTheThreeLinesAndOneButton) {
  Context stop = Context::withCancel();
  EXPECT_EQ(outcome(desktop::showStopDialog(program("exit 0"), stop, kUrl)), "ok");
  EXPECT_EQ(args(),
            (std::vector<std::string>{
                "--info", "--title=Vesnaro 本地播放",
                std::string("--text=本地播放服务正在运行。\n关闭游戏网页不会停止服务。\n") + kUrl,
                "--ok-label=停止服务", "--no-markup"}));
}

struct DialogEndCase {
  const char* name;
  const char* then;
  const char* expected;
};

void PrintTo(const DialogEndCase& c, std::ostream* os) { *os << c.name; }

const DialogEndCase kDialogEndCases[] = {
    {"button", "exit 0", "ok"},
    {"closed", "exit 1", "exit status 1"},
    {"crashed", "kill -SEGV $$", "signal: segmentation fault"},
};

// FakeDialog is already a Test, so the parameter comes from WithParamInterface; TestWithParam
// would add a second Test base.
class StopDialogEnd : public FakeDialog, public ::testing::WithParamInterface<DialogEndCase> {};

TEST_P(StopDialogEnd, ReportsTheProgramsOutcome) {
  Context stop = Context::withCancel();
  EXPECT_EQ(outcome(desktop::showStopDialog(program(GetParam().then), stop, kUrl)),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, StopDialogEnd, ::testing::ValuesIn(kDialogEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeDialog, StopRaisedWhileShowingKillsTheDialog) {
  // Ignored signals stay ignored across exec, so sleep shrugs off TERM, INT and HUP too, and only
  // a KILL ends it early. The echo follows the trap, so the line shows the signals are already
  // ignored; exec keeps the process id, so the kill reaches sleep itself.
  std::string zenity =
      program("trap '' TERM INT HUP; echo up > " + tree_.path("started") + "; exec sleep 60");
  Context stop = Context::withCancel();
  auto result =
      std::async(std::launch::async, [&] { return desktop::showStopDialog(zenity, stop, kUrl); });
  // Cancelling before the script is up could end the call with "context canceled" instead of a
  // killed dialog.
  awaitLine(tree_.path("started"));
  stop.cancel();
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(outcome(result.get()), "signal: killed");
}

struct DialogReportCase {
  const char* name;
  const char* then;
  const char* outcome;
  std::optional<std::chrono::milliseconds> stopAfter;  // after the dialog's end; never if unset
  bool reported;
};

void PrintTo(const DialogReportCase& c, std::ostream* os) { *os << c.name; }

// Ctrl+C in the terminal ends the dialog, a member of its process group, and raises the stop
// signal through the launcher's interrupt watcher, in either order: only an interrupt waits a
// moment for the stop signal before it counts as the dialog's own failure.
const DialogReportCase kDialogReportCases[] = {
    {"interrupt_then_stop", "trap - INT; kill -INT $$", "signal: interrupt", 100ms, false},
    {"interrupt_without_stop", "trap - INT; kill -INT $$", "signal: interrupt", std::nullopt, true},
    {"closed_then_stop", "exit 1", "exit status 1", 100ms, true},
    {"button", "exit 0", "ok", std::nullopt, false},
};

class StopDialogReport : public FakeDialog,
                         public ::testing::WithParamInterface<DialogReportCase> {};

TEST_P(StopDialogReport, InterruptWaitsBrieflyForTheStopSignal) {
  const DialogReportCase& c = GetParam();
  // This context is never cancelled, so the dialog's end is its own doing.
  Context showing = Context::withCancel();
  Status shown = desktop::showStopDialog(program(c.then), showing, kUrl);
  ASSERT_EQ(outcome(shown), c.outcome);
  // Created only after the dialog has ended, so the 100ms run from that point. With "signal:
  // interrupt" the stop arrives within the grace period and nothing is reported; with "exit status
  // 1" the same stop changes nothing and the failure is reported.
  Context stop = c.stopAfter ? Context::withTimeout(*c.stopAfter) : Context::withCancel();
  EXPECT_EQ(isStopDialogFailureReported(shown, stop), c.reported);
}

INSTANTIATE_TEST_SUITE_P(All, StopDialogReport, ::testing::ValuesIn(kDialogReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeDialog, StopRaisedBeforeStartShowsNothing) {
  std::string zenity = program("exit 0");
  Context stop = Context::withCancel();
  stop.cancel();
  EXPECT_EQ(outcome(desktop::showStopDialog(zenity, stop, kUrl)), "context canceled");
  EXPECT_FALSE(ran());
}

TEST_F(FakeDialog, MissingDialogProgramIsReported) {
  Context stop = Context::withCancel();
  std::string absent = tree_.path("no-zenity");
  EXPECT_EQ(outcome(desktop::showStopDialog(absent, stop, kUrl)),
            "fork/exec " + absent + ": no such file or directory");
}

// No dialog program: the service must still stop on an interrupt, so the call waits for it.
TEST(NoDialogProgram, StopDialogWaitsForTheStopSignal) {
  Context stop = Context::withCancel();
  std::promise<void> calling;
  std::atomic<bool> stopRaised = false;
  auto result = std::async(std::launch::async, [&] {
    calling.set_value();
    Status status = desktop::showStopDialog(std::nullopt, stop, kUrl);
    // The flag is read after the call returns and set before the cancel, so false here means the
    // call came back without waiting for the stop.
    return std::make_pair(outcome(status), stopRaised.load());
  });
  calling.get_future().wait();
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "returned without a stop";
  stopRaised = true;
  stop.cancel();
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(std::string("context canceled"), true));
}

TEST_F(FakeDialog, FailureAlertShowsTheMessageUnchanged) {
  // Mixes markup, both kinds of quotes, a literal backslash-n and real line breaks, so a layer
  // that interprets or escapes any of them changes the recorded argument.
  const std::string message =
      "first line: <b>bold</b> & \"quoted\" 'single' back\\slash \\n\nsecond line\n\tthird";
  desktop::showFailureAlert(program("exit 0"), message);
  EXPECT_EQ(args(), (std::vector<std::string>{"--error", "--title=Vesnaro 本地播放启动失败",
                                              "--text=" + message, "--no-markup"}));
}

#endif  // __APPLE__

}  // namespace
}  // namespace vesnaro::launcher
