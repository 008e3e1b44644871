// The launcher on a real (virtual) X display: the browser it opens, the stop dialog, the failure
// alert. Dialog windows are found and pressed with xdotool; the browser is a recording script
// reached through xdg-open's BROWSER.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"
#include "src/platform_linux.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::launcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::exitedWith;
using testing::ExitOutcome;
using testing::killedBy;
using testing::Process;
using testing::SpawnOptions;
using testing::TempTree;

constexpr auto kHangGuard = 30s;
constexpr std::string_view kReadySentence =
    "Local playback is ready. Close this window or press Ctrl+C to stop.\n";

UniqueFd openPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// True when the pidfd reports an ended process before the deadline.
bool awaitProcessEnd(const UniqueFd& pidfd, Clock::duration limit) {
  pollfd ended{pidfd.get(), POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return poll(&ended, 1, static_cast<int>(ms)) == 1;
}

// A program started in a process group of its own, as a terminal starts one, so an interrupt to
// the group reaches what it starts too; the group is killed if the test leaves it running.
std::unique_ptr<Process> startChild(std::vector<std::string> argv, std::vector<std::string> env,
                                    std::vector<std::pair<int, int>> descriptors = {}) {
  SpawnOptions options;
  options.program = argv.front();
  options.args = std::move(argv);
  options.env = std::move(env);
  options.ownGroup = true;
  options.descriptors = std::move(descriptors);
  Result<Process> started = Process::spawn(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  return std::make_unique<Process>(std::move(*started));
}

bool hasEnded(Process& process) { return process.wait(0s).report.has_value(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// An Xvfb on the display number it picks itself (-displayfd), ended by its pid.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    std::optional<std::string> xvfb = desktop::findProgram("Xvfb");
    if (!xvfb) {
      whyMissing_ = "Xvfb is not installed (scripts/deps/debian-test-desktop.txt lists it)";
      return;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    UniqueFd readEnd(ready[0]), writeEnd(ready[1]);
    constexpr int kDisplayFd = 3;
    server_ = startChild({*xvfb, "-displayfd", std::to_string(kDisplayFd), "-nolisten", "tcp",
                          "-screen", "0", "1024x768x24"},
                         {"PATH=/usr/bin:/bin"}, {{writeEnd.get(), kDisplayFd}});
    if (!server_) return;
    writeEnd.reset();
    std::string number;
    pollfd fd{readEnd.get(), POLLIN, 0};
    char c;
    while (poll(&fd, 1, static_cast<int>(kHangGuard / 1ms)) == 1 &&
           read(readEnd.get(), &c, 1) == 1 && c != '\n') {
      number += c;
    }
    if (number.empty()) {
      std::string ended = describe(server_->wait(1s));
      whyMissing_ = "Xvfb did not start (" + ended + "): " + server_->stderrText();
      server_.reset();
      return;
    }
    name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (!server_) return;
    (void)server_->signal(SIGTERM);  // lets it remove its lock file and socket
    (void)server_->wait(kHangGuard);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::optional<std::string>& name() const { return name_; }
  const std::string& whyMissing() const { return whyMissing_; }

 private:
  std::unique_ptr<Process> server_;
  std::optional<std::string> name_;
  std::string whyMissing_;
};

// A display name no server answers on, so GUI programs fail to start their window.
std::string deadDisplay() {
  for (int n = 4200;; ++n) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (access(socket.c_str(), F_OK) != 0 && access(lock.c_str(), F_OK) != 0) {
      return ":" + std::to_string(n);
    }
  }
}

// Who receives the interrupt: the terminal's whole process group, or the launcher alone.
enum class InterruptTarget { kProcessGroup, kLauncherAlone };

class DesktopRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // A dialog orphaned by a launcher that exited first becomes ours, so we can see it end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  static void TearDownTestSuite() { displayServer_.reset(); }

 protected:
  // Either way the launcher ends the dialog and stops with status 0 and nothing written.
  void interruptClosesTheDialog(InterruptTarget target);

  void SetUp() override {
    tree_.add("work/index.html=<!doctype html><title>work</title>");
    tree_.add("home/");
    // The recording browser is the default for http, the way a desktop registers one, in the
    // user's lists that every xdg-open reads ahead of the system's, so no installed browser
    // ever answers.
    const std::string handler =
        "[Default Applications]\nx-scheme-handler/http=vesnaro-recorder.desktop\n";
    tree_.add("xdg/config/mimeapps.list=" + handler);
    tree_.add("xdg/data/applications/defaults.list=" + handler);
    tree_.add(
        "xdg/data/applications/vesnaro-recorder.desktop=[Desktop Entry]\nType=Application\n"
        "Name=Recorder\nExec=" +
        tree_.path("browser.sh") + " %u\n");
    tree_.add("browser.sh=#!/bin/sh\nprintf '%s' \"$1\" > " + tree_.path("opened") + "\n");
    ASSERT_EQ(chmod(tree_.path("browser.sh").c_str(), 0755), 0);
  }

  void requireDisplay() {
    if (!desktop::findProgram("zenity") || !desktop::findProgram("xdotool") ||
        !desktop::findProgram("xdg-open")) {
      GTEST_SKIP()
          << "zenity, xdotool or xdg-open is missing (scripts/deps/debian-test-desktop.txt)";
    }
    if (!displayServer_) displayServer_ = std::make_unique<VirtualDisplay>();
    if (!displayServer_->name()) GTEST_SKIP() << displayServer_->whyMissing();
    display_ = *displayServer_->name();
  }

  // Our environment without any desktop session of its own: the display given, no session
  // bus, and XDG folders of the fixture whose only http handler is the recording browser.
  // BROWSER names it too, so a failing recorder never falls through to an installed browser.
  std::vector<std::string> environment(const std::string& display) const {
    static const char* const kDropped[] = {
        "DISPLAY", "WAYLAND_DISPLAY", "BROWSER",         "XDG_",  "DBUS_",     "KDE_",
        "GNOME_",  "MATE_",           "DESKTOP_SESSION", "HOME=", "XAUTHORITY"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool dropped = false;
      for (const char* prefix : kDropped) dropped = dropped || entry.starts_with(prefix);
      if (!dropped) env.emplace_back(entry);
    }
    std::string xdg = tree_.path("xdg");
    env.insert(env.end(), {"DISPLAY=" + display, "BROWSER=" + tree_.path("browser.sh"),
                           "HOME=" + tree_.path("home"), "XDG_CONFIG_HOME=" + xdg + "/config",
                           "XDG_DATA_HOME=" + xdg + "/data", "XDG_CACHE_HOME=" + xdg + "/cache",
                           std::string("XDG_CURRENT_DESKTOP=X-Generic"),
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + tree_.path("no-bus"),
                           std::string("NO_AT_BRIDGE=1"), std::string("GDK_BACKEND=x11")});
    return env;
  }

  std::unique_ptr<Process> startLauncher(const std::vector<std::string>& args,
                                         const std::string& display) {
    std::vector<std::string> argv = {VESNARO_LAUNCHER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return startChild(std::move(argv), environment(display));
  }

  // The service URL from the ready line, once both of its lines have arrived.
  std::string awaitReadyUrl(Process& launcher) {
    constexpr std::string_view kKey = "VESNARO_WEB_URL=";
    launcher.readUntil([](const Process& p) { return p.stdoutText().ends_with(kReadySentence); },
                       kHangGuard);
    const std::string& out = launcher.stdoutText();
    if (!out.starts_with(kKey) || !out.ends_with(kReadySentence)) {
      ADD_FAILURE() << "no ready line; stdout: '" << out << "', stderr: '" << launcher.stderrText()
                    << "', " << describe(launcher.wait(0s));
      return "";
    }
    return out.substr(kKey.size(), out.find('\n') - kKey.size());
  }

  // Runs xdotool on the display and returns its standard output.
  std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {*desktop::findProgram("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<Process> tool = startChild(std::move(argv), environment(display_));
    if (!tool) return "";
    ExitOutcome ended = tool->wait(kHangGuard);
    EXPECT_EQ(ended, exitedWith(0)) << "xdotool " << args[0] << ": " << tool->stderrText();
    return tool->stdoutText();
  }

  // The pid of the program that shows the window titled exactly title, once it is mapped; 0
  // when the launcher ends first or the hang guard passes.
  pid_t awaitWindowPid(const std::string& title, Process& launcher) {
    std::unique_ptr<Process> search =
        startChild({*desktop::findProgram("xdotool"), "search", "--sync", "--name",
                    "^" + title + "$", "getwindowpid"},
                   environment(display_));
    if (!search) return 0;
    auto deadline = Clock::now() + kHangGuard;
    while (!search->wait(100ms).report) {
      if (hasEnded(launcher) || Clock::now() > deadline) {
        ADD_FAILURE() << "no window titled '" << title
                      << "'; the launcher: " << describe(launcher.wait(0s)) << ", stdout: '"
                      << launcher.stdoutText() << "', stderr: '" << launcher.stderrText() << "'";
        return 0;
      }
    }
    return static_cast<pid_t>(std::atol(search->stdoutText().c_str()));
  }

  // Focuses the window titled exactly title and presses Return, its default button.
  void pressDefaultButton(const std::string& title) {
    xdotool({"search", "--sync", "--name", "^" + title + "$", "windowfocus", "--sync", "key",
             "Return"});
  }

  static inline std::unique_ptr<VirtualDisplay> displayServer_;  // one per suite, started lazily
  TempTree tree_;
  std::string display_;
};

const std::string kStopTitle = "Vesnaro 本地播放";
const std::string kAlertTitle = "Vesnaro 本地播放启动失败";

TEST_F(DesktopRun, ButtonStopsTheService) {
  requireDisplay();
  auto launcher = startLauncher({"-root", tree_.path("work")}, display_);
  std::string url = awaitReadyUrl(*launcher);
  ASSERT_FALSE(url.empty());
  pid_t dialog = awaitWindowPid(kStopTitle, *launcher);
  ASSERT_GT(dialog, 0);
  EXPECT_EQ(readFile(tree_.path("opened")), url) << "the browser gets the service URL";
  pressDefaultButton(kStopTitle);
  EXPECT_EQ(launcher->wait(kHangGuard), exitedWith(0)) << "stderr: " << launcher->stderrText();
  EXPECT_EQ(launcher->stderrText(), "");
  EXPECT_EQ(launcher->stdoutText(), "VESNARO_WEB_URL=" + url + "\n" + std::string(kReadySentence));
}

void DesktopRun::interruptClosesTheDialog(InterruptTarget target) {
  auto launcher = startLauncher({"-root", tree_.path("work")}, display_);
  ASSERT_FALSE(awaitReadyUrl(*launcher).empty());
  pid_t dialog = awaitWindowPid(kStopTitle, *launcher);
  ASSERT_GT(dialog, 0);
  UniqueFd dialogEnd = openPidfd(dialog);
  ASSERT_TRUE(dialogEnd.isOpen());
  pid_t receiver = target == InterruptTarget::kProcessGroup ? -launcher->pid() : launcher->pid();
  ASSERT_EQ(kill(receiver, SIGINT), 0);
  EXPECT_EQ(launcher->wait(kHangGuard), exitedWith(0)) << "stderr: " << launcher->stderrText();
  EXPECT_EQ(launcher->stderrText(), "");
  EXPECT_TRUE(awaitProcessEnd(dialogEnd, kHangGuard)) << "the stop dialog is still showing";
  waitpid(dialog, nullptr, WNOHANG);  // reaps it if it was orphaned to us
}

// As a terminal's Ctrl+C: the interrupt reaches the launcher and the dialog, its group's members.
TEST_F(DesktopRun, InterruptClosesTheDialog) {
  requireDisplay();
  interruptClosesTheDialog(InterruptTarget::kProcessGroup);
}

TEST_F(DesktopRun, InterruptToTheLauncherAloneClosesTheDialog) {
  requireDisplay();
  interruptClosesTheDialog(InterruptTarget::kLauncherAlone);
}

struct FailureCase {
  const char* name;
  const char* removed;  // a file of the fixture taken away before the start
  const char* browser;  // replaces the recording browser when set
  // The failure line after "Vesnaro Web Launcher: "; URL_ stands for the service URL and WORK_
  // for the work directory.
  const char* expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DesktopFailure : public DesktopRun, public ::testing::WithParamInterface<FailureCase> {};

// The alert holds the exit: status 1 only after it has been dismissed.
TEST_P(DesktopFailure, AlertIsShownBeforeExitOne) {
  requireDisplay();
  if (*GetParam().removed) std::filesystem::remove(tree_.path(GetParam().removed));
  if (*GetParam().browser) {
    std::filesystem::remove(tree_.path("browser.sh"));
    tree_.add(std::string("browser.sh=#!/bin/sh\n") + GetParam().browser + "\n");
    ASSERT_EQ(chmod(tree_.path("browser.sh").c_str(), 0755), 0);
  }
  auto launcher = startLauncher({"-root", tree_.path("work")}, display_);
  pid_t alert = awaitWindowPid(kAlertTitle, *launcher);
  ASSERT_GT(alert, 0);
  EXPECT_FALSE(hasEnded(*launcher)) << "exited while the alert was showing";
  pressDefaultButton(kAlertTitle);
  EXPECT_EQ(launcher->wait(kHangGuard), exitedWith(1));
  std::string expected = GetParam().expected;
  const std::string& out = launcher->stdoutText();
  std::string url = out.empty() ? "" : out.substr(16, out.find('\n') - 16);
  for (auto [mark, value] :
       {std::pair<std::string, std::string>{"URL_", url}, {"WORK_", tree_.path("work")}}) {
    if (auto at = expected.find(mark); at != std::string::npos)
      expected.replace(at, mark.size(), value);
  }
  EXPECT_EQ(launcher->stderrText(), "Vesnaro Web Launcher: " + expected + "\n");
}

const FailureCase kFailureCases[] = {
    {"no_index", "work/index.html", "", "index.html is missing or empty in WORK_"},
    // With the handler's entry gone only BROWSER is left, and once it fails xdg-open has no
    // way left: status 3 in every version. (A failing handler is status 4 in 1.1 and success
    // in 1.2, which no longer looks at what the handler returned.)
    {"browser_fails", "xdg/data/applications/vesnaro-recorder.desktop", "exit 1",
     "cannot open browser (address: URL_): exit status 3"},
};

INSTANTIATE_TEST_SUITE_P(All, DesktopFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// zenity cannot reach the display: the dialog's failure is reported and the service stops.
TEST_F(DesktopRun, FailingDialogIsReportedAndStopsTheService) {
  if (!desktop::findProgram("zenity") || !desktop::findProgram("xdg-open")) {
    GTEST_SKIP() << "zenity or xdg-open is missing (scripts/deps/debian-test-desktop.txt)";
  }
  auto launcher = startLauncher({"-root", tree_.path("work")}, deadDisplay());
  std::string url = awaitReadyUrl(*launcher);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(launcher->wait(kHangGuard), exitedWith(0));
  EXPECT_EQ(launcher->stderrText(), "Stop dialog: exit status 1\n");
  EXPECT_EQ(readFile(tree_.path("opened")), url);
}

// Copied into a work folder as Vesnaro.app, the launcher serves that folder with no options.
TEST_F(DesktopRun, BundleServesTheFolderThatHoldsIt) {
  std::string executable = tree_.path("work/Vesnaro.app/Contents/MacOS/vesnaro-launcher");
  std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
  std::filesystem::copy_file(VESNARO_LAUNCHER_PATH, executable);
  std::unique_ptr<Process> launcher =
      startChild({executable, "-no-browser"}, environment(deadDisplay()));
  ASSERT_TRUE(launcher);
  launcher->readUntil([](const Process& p) { return p.stdoutText().ends_with(kReadySentence); },
                      kHangGuard);
  EXPECT_TRUE(launcher->stdoutText().starts_with("VESNARO_WEB_URL=http://127.0.0.1:"))
      << "stdout: '" << launcher->stdoutText() << "', stderr: '" << launcher->stderrText() << "'";
  // A termination signal, since an interrupt may land before the launcher has armed for it.
  ASSERT_TRUE(launcher->signal(SIGTERM));
  EXPECT_EQ(launcher->wait(kHangGuard), killedBy(SIGTERM));
}

}  // namespace
}  // namespace vesnaro::launcher
