// The built launcher, started as a user or an automated test starts it, on the playback ports.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/client.hpp"
#include "lib/net/listener.hpp"
#include "lib/routes.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/os.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReadySentence =
    "Local playback is ready. Close this window or press Ctrl+C to stop.\n";
constexpr std::string_view kUrlKey = "VESNARO_WEB_URL=";
constexpr auto kStartWait = 10s;
constexpr auto kEndWait = 10s;

std::string usageFor(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -no-browser\n"
      "    \tDo not open browser or native stop dialog (automated tests)\n"
      "  -root string\n"
      "    \tServe this exported work directory (default: beside launcher)\n",
      program);
}

Result<Process> startLauncher(std::vector<std::string> args, SpawnOptions options = {}) {
  if (options.program.empty()) options.program = VESNARO_LAUNCHER_PATH;
  options.args = {options.program};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return Process::spawn(std::move(options));
}

// The service URL from a ready line, when the text is exactly one ready line for a port of
// the playback range.
std::optional<std::string> serviceUrlOf(std::string_view text) {
  if (!text.starts_with(kUrlKey) || !text.ends_with(kReadySentence)) return std::nullopt;
  std::string_view url = text.substr(kUrlKey.size());
  url = url.substr(0, url.size() - kReadySentence.size());
  for (int port = 18760; port <= 18769; ++port) {
    if (url == fmt::format("http://127.0.0.1:{}/\n", port)) {
      return std::string(url.substr(0, url.size() - 1));
    }
  }
  return std::nullopt;
}

std::uint16_t portOf(std::string_view url) {
  return static_cast<std::uint16_t>(std::stoi(std::string(url.substr(url.rfind(':') + 1))));
}

// A work directory with a file that names this tree alone, so a probe finds this launcher
// even when another one holds a port of the range.
class Work {
 public:
  Work() : tree_({"index.html=<p>play</p>", "index.json={}"}) {
    marker_ = "assets/" + std::filesystem::path(tree_.root()).filename().string() + ".txt";
    tree_.add(marker_ + "=mine");
  }
  const std::string& root() const { return tree_.root(); }
  TempTree& tree() { return tree_; }

  // Looks for the launcher that serves this tree on each playback port; the URL once found.
  std::optional<std::string> findService(Clock::duration wait) const {
    Clock::time_point deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      for (int port = 18760; port <= 18769; ++port) {
        std::string base = fmt::format("http://127.0.0.1:{}/", port);
        Result<int> status = net::getStatus(base + marker_, 500ms);
        if (status && *status == 200) return base;
      }
      std::this_thread::sleep_for(20ms);  // pacing between scans, not synchronisation
    }
    return std::nullopt;
  }

 private:
  TempTree tree_;
  std::string marker_;
};

// Whether the process comes to handle SIGINT within wait, as the system reports it.
bool becomesInterruptible(pid_t pid, Clock::duration wait) {
  Clock::time_point deadline = Clock::now() + wait;
  while (!catchesSignal(pid, SIGINT).value_or(false)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);  // pacing of the poll, not synchronisation
  }
  return true;
}

#ifdef __linux__
// The launcher's listening socket on port, duplicated into this process through a pidfd; the
// copy shares the socket, so shutting it down here breaks the launcher's listener.
UniqueFd listenerOf(pid_t pid, std::uint16_t port) {
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return UniqueFd();
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    int target = std::stoi(entry.path().filename().string());
    UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), target, 0)));
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (copy && ::getsockopt(copy.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening != 0 &&
        ::getsockname(copy.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ntohs(address.sin_port) == port) {
      return copy;
    }
  }
  return UniqueFd();
}
#endif

TEST(LauncherRun, AnnouncesInOneReadServesAndStopsCleanlyOnInterrupt) {
  Work work;
  Result<Process> launcher = startLauncher({"-root", work.root(), "-no-browser"});
  ASSERT_TRUE(launcher) << launcher.error().message();
  std::optional<std::string> chunk = launcher->readFirstChunk(kStartWait);
  ASSERT_TRUE(chunk) << launcher->stderrText();
  std::optional<std::string> url = serviceUrlOf(*chunk);
  ASSERT_TRUE(url) << "not one whole ready line: " << *chunk;

  Result<int> status = net::getStatus(*url, 5s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 200);

  ASSERT_TRUE(launcher->signal(SIGINT));
  EXPECT_EQ(launcher->wait(2s), exitedWith(0));  // hang guard
  EXPECT_EQ(launcher->stderrText(), "");
  EXPECT_EQ(launcher->stdoutText(), *chunk);
}

struct BundleCase {
  const char* name;
  const char* startPath;  // "" for the absolute path of the copy
  bool fromWorkFolder;    // started in the folder that holds Work.app, else in "/"
};

const BundleCase kBundleCases[] = {
    {"absolute_start_path", "", false},
    {"relative_start_path", "./Work.app/Contents/MacOS/launcher", true},
};

class StartedFromBundle : public ::testing::TestWithParam<BundleCase> {};

TEST_P(StartedFromBundle, ServesTheFolderThatHoldsTheBundle) {
  const BundleCase& c = GetParam();
  Work work;
  work.tree().add("Work.app/Contents/MacOS/");
  std::string copy = work.root() + "/Work.app/Contents/MacOS/launcher";
  std::filesystem::copy_file(VESNARO_LAUNCHER_PATH, copy);
  ::chmod(copy.c_str(), 0755);

  SpawnOptions options;
  options.program = *c.startPath != 0 ? c.startPath : copy;
  options.directory = c.fromWorkFolder ? work.root() : "/";
  Result<Process> launcher = startLauncher({"-no-browser"}, options);
  ASSERT_TRUE(launcher) << launcher.error().message();
  std::optional<std::string> out = launcher->readStdoutUntil(kReadySentence, kStartWait);
  ASSERT_TRUE(out) << launcher->stderrText();
  std::optional<std::string> url = serviceUrlOf(*out);
  ASSERT_TRUE(url) << *out;
  // Only this tree holds index.json beside the bundle; the app folder itself holds no index.
  Result<int> status = net::getStatus(*url + "index.json", 5s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 200);
  ASSERT_TRUE(launcher->signal(SIGINT));
  EXPECT_EQ(launcher->wait(kEndWait), exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Launcher, StartedFromBundle, ::testing::ValuesIn(kBundleCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Serving that ends under a running launcher for another reason than the server closing is a
// failure, not a clean stop: the listener is shut down from outside, so accept fails for good.
TEST(LauncherRun, ServingThatEndsOnItsOwnIsAFailure) {
#ifndef __linux__
  GTEST_SKIP() << "the listener is taken through a pidfd, which only Linux offers";
#else
  Work work;
  Result<Process> launcher = startLauncher({"-no-browser", "-root", work.root()});
  ASSERT_TRUE(launcher) << launcher.error().message();
  std::optional<std::string> out = launcher->readStdoutUntil(kReadySentence, kStartWait);
  ASSERT_TRUE(out && serviceUrlOf(*out)) << launcher->stderrText();
  std::uint16_t port = portOf(*serviceUrlOf(*out));
  UniqueFd listener = listenerOf(launcher->pid(), port);
  ASSERT_TRUE(listener) << "no listening socket on port " << port << " in the launcher";
  ASSERT_EQ(::shutdown(listener.get(), SHUT_RDWR), 0) << std::strerror(errno);
  EXPECT_EQ(launcher->wait(kEndWait), exitedWith(1));
  EXPECT_EQ(launcher->stderrText(),
            fmt::format("Vesnaro Web Launcher: accept tcp 127.0.0.1:{}: invalid argument\n", port));
#endif
}

// Opened in place from a download, a bundle is run by macOS from a copy alone in a folder.
TEST(LauncherRun, TranslocatedBundleSaysWhatToDo) {
  TempTree tree({"AppTranslocation/4F0C2A1E/d/Vesnaro.app/Contents/MacOS/"});
  std::string copy =
      tree.path("AppTranslocation/4F0C2A1E/d/Vesnaro.app/Contents/MacOS/vesnaro-launcher");
  std::filesystem::copy_file(VESNARO_LAUNCHER_PATH, copy);
  ::chmod(copy.c_str(), 0755);
  SpawnOptions options;
  options.program = copy;
  Result<Process> launcher = startLauncher({"-no-browser"}, options);
  ASSERT_TRUE(launcher) << launcher.error().message();
  EXPECT_EQ(launcher->wait(kEndWait), exitedWith(1));
  EXPECT_EQ(launcher->stderrText(),
            "Vesnaro Web Launcher: macOS started the launcher from a read-only copy of its bundle "
            "(App Translocation), not from the work folder; remove the quarantine attribute from "
            "the work folder (xattr -dr com.apple.quarantine FOLDER) or move the folder with "
            "Finder, then open it again\n");
  EXPECT_EQ(launcher->stdoutText(), "");
}

TEST(LauncherRun, EveryPortTakenFailsWithEachPortsReason) {
  Work work;
  std::vector<net::Listener> held;
  for (int port = 18760; port <= 18769; ++port) {
    // A port someone else holds is just as taken.
    if (auto ln = net::listenTcp("tcp4", fmt::format("127.0.0.1:{}", port))) {
      held.push_back(std::move(*ln));
    }
  }
  Result<Process> launcher = startLauncher({"-no-browser", "-root=" + work.root()});
  ASSERT_TRUE(launcher) << launcher.error().message();
  EXPECT_EQ(launcher->wait(kEndWait), exitedWith(1));
  std::string expected =
      "Vesnaro Web Launcher: cannot bind any local playback port (18760-18769); close other "
      "local playback windows or free a port and retry: ";
  for (int port = 18760; port <= 18769; ++port) {
    // Lines joined by line feeds, and the failure line's own line feed after the last.
    expected += fmt::format(
        "127.0.0.1:{0}: listen tcp4 127.0.0.1:{0}: bind: address already in use\n", port);
  }
  EXPECT_EQ(launcher->stderrText(), expected);
  EXPECT_EQ(launcher->stdoutText(), "");
}

TEST(LauncherRun, InterruptDuringALongDownloadEndsAtTheDeadline) {
  Work work;
  constexpr std::size_t kBigSize = 64 << 20;  // far beyond what loopback buffers hold
  {
    std::ofstream big(work.tree().path("assets/big.bin"), std::ios::binary);
    std::string block(1 << 20, 'b');
    for (std::size_t i = 0; i < kBigSize / block.size(); ++i) big << block;
  }
  Result<Process> launcher = startLauncher({"-no-browser", "--root", work.root()});
  ASSERT_TRUE(launcher) << launcher.error().message();
  std::optional<std::string> out = launcher->readStdoutUntil(kReadySentence, kStartWait);
  ASSERT_TRUE(out && serviceUrlOf(*out)) << launcher->stderrText();
  std::string url = *serviceUrlOf(*out);

  LoopbackClient client(portOf(url));
  ASSERT_TRUE(client.isOpen());
  ASSERT_TRUE(client.send(
      fmt::format("GET /assets/big.bin HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", portOf(url))));
  ASSERT_FALSE(client.readBytes(1).empty());  // the download is under way; now it stalls

  Clock::time_point stopAsked = Clock::now();
  ASSERT_TRUE(launcher->signal(SIGINT));
  ASSERT_TRUE(launcher->signal(SIGINT));  // absorbed: the registration holds until the end
  ExitOutcome outcome = launcher->wait(kEndWait);
  auto waited = Clock::now() - stopAsked;
  EXPECT_EQ(outcome, exitedWith(1));
  EXPECT_EQ(launcher->stderrText(), "Vesnaro Web Launcher: context deadline exceeded\n");
  EXPECT_GE(waited, 2900ms) << "the busy download must hold the shutdown until its deadline";

  std::uint64_t received = client.readInto(kBigSize, 5s, [](std::string_view) {});
  EXPECT_LT(received, kBigSize) << "the download should have been cut off";
}

TEST(LauncherRun, IdleKeepAliveAndOpenSessionDoNotHoldTheStop) {
  Work work;
  Result<Process> launcher = startLauncher({"-root", work.root(), "-no-browser=T"});
  ASSERT_TRUE(launcher) << launcher.error().message();
  std::optional<std::string> out = launcher->readStdoutUntil(kReadySentence, kStartWait);
  ASSERT_TRUE(out && serviceUrlOf(*out)) << launcher->stderrText();
  std::uint16_t port = portOf(*serviceUrlOf(*out));
  std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);

  LoopbackClient idle(port);
  ASSERT_TRUE(idle.send("HEAD /index.html HTTP/1.1\r\n" + host + "\r\n"));
  std::optional<WireResponse> head = idle.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);

  LoopbackClient session(port);
  ASSERT_TRUE(session.send("GET /__vesnaro/session HTTP/1.1\r\n" + host + "\r\n"));
  std::string streamed;
  while (streamed.find("data: vesnaro-session-ready\n\n") == std::string::npos) {
    std::string more = session.readBytes(1);
    ASSERT_FALSE(more.empty()) << "no ready event; got: " << streamed;
    streamed += more;
  }

  ASSERT_TRUE(launcher->signal(SIGINT));
  EXPECT_EQ(launcher->wait(kEndWait), exitedWith(0));
  EXPECT_EQ(launcher->stderrText(), "");
  EXPECT_TRUE(session.waitForClose());
  EXPECT_TRUE(idle.waitForClose());
}

struct StartFailureCase {
  const char* name;
  std::vector<const char*> entries;  // the work tree
  const char* rootBelowTree;         // the -root value, relative to the tree
  const char* failure;               // after the tree's path has replaced "{}"
};

const StartFailureCase kStartFailureCases[] = {
    {"index_missing", {"index.json={}"}, "", "index.html is missing or empty in {}"},
    {"index_empty", {"index.html="}, "", "index.html is missing or empty in {}"},
    {"index_is_a_folder", {"index.html/"}, "", "index.html is missing or empty in {}"},
    {"root_missing", {}, "/gone", "lstat {}/gone: no such file or directory"},
    // Validation follows the link, the service refuses one that leads out: the probe's 404.
    {"index_links_out_of_the_work",
     {"outside.html=<p>out</p>", "work/index.html -> ../outside.html"},
     "/work",
     "local service readiness: HTTP 404"},
};

class StartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailure, FailureLineAndStatusOneWithNothingAnnounced) {
  const StartFailureCase& c = GetParam();
  TempTree tree;
  for (const char* entry : c.entries) tree.add(entry);
  Result<Process> launcher = startLauncher({"-no-browser", "-root", tree.root() + c.rootBelowTree});
  ASSERT_TRUE(launcher) << launcher.error().message();
  EXPECT_EQ(launcher->wait(kEndWait), exitedWith(1));
  EXPECT_EQ(launcher->stderrText(),
            "Vesnaro Web Launcher: " + fmt::format(fmt::runtime(c.failure), tree.root()) + "\n");
  EXPECT_EQ(launcher->stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(Launcher, StartFailure, ::testing::ValuesIn(kStartFailureCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;            // "" for the usage text alone
  const char* program = nullptr;  // argv[0] as the launcher is started with it; nullptr: its path
};

const CommandLineCase kCommandLineCases[] = {
    {"h", {"-h"}, 0, ""},
    {"help_after_options", {"-no-browser", "--help"}, 0, ""},
    {"undefined", {"-port=8080", "-no-browser"}, 2, "flag provided but not defined: -port"},
    {"root_without_value", {"-no-browser", "-root"}, 2, "flag needs an argument: -root"},
    {"bad_boolean",
     {"-no-browser=yes"},
     2,
     "invalid boolean value \"yes\" for -no-browser: parse error"},
    {"three_hyphens", {"---root=/"}, 2, "bad flag syntax: ---root=/"},
    {"usage_names_the_program_as_invoked", {"--h"}, 0, "", "my launcher"},
#if VESNARO_LINUX_ROUTES
    {"process_serial_number",
     {"-psn_0_4242", "-h"},
     2,
     "flag provided but not defined: -psn_0_4242"},
#else
    // As on macOS, where Finder may pass it: dropped, so the -h after it is read.
    {"process_serial_number", {"-psn_0_4242", "-h"}, 0, ""},
#endif
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ParserAloneAnswersAndNothingStarts) {
  const CommandLineCase& c = GetParam();
  const std::string program = c.program != nullptr ? c.program : VESNARO_LAUNCHER_PATH;
  SpawnOptions options;
  options.program = VESNARO_LAUNCHER_PATH;
  options.args = {program};
  options.args.insert(options.args.end(), c.args.begin(), c.args.end());
  Result<Process> launcher = Process::spawn(std::move(options));
  ASSERT_TRUE(launcher) << launcher.error().message();
  EXPECT_EQ(launcher->wait(kEndWait), exitedWith(c.status));
  std::string expected = *c.message != 0 ? std::string(c.message) + "\n" : "";
  EXPECT_EQ(launcher->stderrText(), expected + usageFor(program));
  EXPECT_EQ(launcher->stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(Launcher, CommandLine, ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Busy loops on every core, so the launcher's threads wait for a processor at every step.
std::vector<Process> startBusyLoops() {
  std::vector<Process> loops;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"sh", "-c", "while :; do :; done"};
    Result<Process> loop = Process::spawn(std::move(options));
    if (loop) loops.push_back(std::move(*loop));
  }
  return loops;
}

// Whoever reads the ready line may answer it with an interrupt at once: the stop that follows
// is the graceful one every time, on a quiet machine and on a busy one.
TEST(LauncherRun, InterruptAnsweringTheReadyLineAlwaysStopsGracefully) {
  constexpr int kQuietStarts = 100;
  constexpr int kBusyStarts = 100;
  Work work;
  std::vector<Process> busy;
  for (int start = 0; start < kQuietStarts + kBusyStarts; ++start) {
    if (start == kQuietStarts) busy = startBusyLoops();
    Result<Process> launcher = startLauncher({"-no-browser", "-root", work.root()});
    ASSERT_TRUE(launcher) << launcher.error().message();
    ASSERT_TRUE(launcher->readStdoutUntil(kReadySentence, kStartWait))
        << "start " << start << ": " << launcher->stderrText();
    ASSERT_TRUE(launcher->signal(SIGINT));
    ASSERT_EQ(launcher->wait(kEndWait), exitedWith(0)) << "start " << start;
    ASSERT_EQ(launcher->stderrText(), "") << "start " << start;
  }
}

// Before it is armed, an interrupt still ends the launcher by the signal's default action. A
// descriptor limit that leaves the service unable to accept holds it in its readiness probe,
// where its accept retries show; the limit that does so depends on the machine, so it is
// searched for. The fourth retry comes well after anything that start-up does next would have
// needed a descriptor too.
TEST(LauncherRun, InterruptBeforeTheReadyLineEndsTheProcessBySignal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime misreports objects once it runs out of descriptors";
#endif
  constexpr std::string_view kAcceptRetry = "too many open files; retrying in 40ms";
  Work work;
  for (int limit = 8; limit <= 64; ++limit) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"sh",
                    "-c",
                    fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", limit),
                    VESNARO_LAUNCHER_PATH,
                    "-no-browser",
                    "-root",
                    work.root()};
    Result<Process> launcher = Process::spawn(std::move(options));
    ASSERT_TRUE(launcher) << launcher.error().message();
    bool held = launcher->readUntil(
        [&](const Process& p) {
          return p.stderrText().find(kAcceptRetry) != std::string::npos ||
                 p.stdoutText().find(kReadySentence) != std::string::npos;
        },
        kStartWait);
    if (!held) continue;  // too few descriptors to get as far as the probe
    ASSERT_EQ(launcher->stdoutText(), "") << "announced at a limit of " << limit;
    ASSERT_TRUE(launcher->signal(SIGINT));
    EXPECT_EQ(launcher->wait(kEndWait), killedBy(SIGINT));
    EXPECT_EQ(launcher->stdoutText(), "");
    return;
  }
  FAIL() << "no descriptor limit held the launcher in its readiness probe";
}

enum class Stdout { kFull, kClosed, kUnread };

struct StdoutCase {
  const char* name;
  Stdout state;      // standard output as the launcher starts with it
  bool interrupted;  // an interrupt is sent once the service answers and interrupts are handled
  ExitReport end;
  std::string_view after;  // what standard output ends with; "" for nothing
};

const StdoutCase kStdoutCases[] = {
    // Armed before the ready line is written, so an interrupt while nobody reads the line yet is
    // absorbed, and the stop follows once the line is out (waiting reads the pipe empty).
    {"full_pipe_read_after_the_interrupt", Stdout::kFull, true, exitedWith(0), kReadySentence},
    // The failed ready line is behind it once it handles interrupts.
    {"closed_does_not_stop_the_service", Stdout::kClosed, true, exitedWith(0), ""},
    {"pipe_without_reader_ends_it_by_signal", Stdout::kUnread, false, killedBy(SIGPIPE), ""},
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StandardOutput : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(StandardOutput, DecidesHowTheReadyLineEnds) {
  const StdoutCase& c = GetParam();
  Work work;
  SpawnOptions options;
  options.stdoutFull = c.state == Stdout::kFull;
  options.stdoutClosed = c.state == Stdout::kClosed;
  options.stdoutUnread = c.state == Stdout::kUnread;
  Result<Process> launcher = startLauncher({"-no-browser", "-root", work.root()}, options);
  ASSERT_TRUE(launcher) << launcher.error().message();
  if (c.interrupted) {
    ASSERT_TRUE(work.findService(kStartWait)) << launcher->stderrText();
    ASSERT_TRUE(becomesInterruptible(launcher->pid(), kStartWait))
        << "the ready line is not behind it, or it does not handle interrupts";
    ASSERT_TRUE(launcher->signal(SIGINT));
  }
  EXPECT_EQ(launcher->wait(kEndWait), c.end);
  EXPECT_EQ(launcher->stderrText(), "");
  EXPECT_TRUE(launcher->stdoutText().ends_with(c.after)) << launcher->stdoutText();
}

INSTANTIATE_TEST_SUITE_P(Launcher, StandardOutput, ::testing::ValuesIn(kStdoutCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vesnaro::testing
