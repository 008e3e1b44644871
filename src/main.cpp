#include "src/main.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#elif defined(__linux__)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/context.hpp"
#ifndef _WIN32
#include "lib/exec/run_command.hpp"
#endif
#include "lib/fs/path.hpp"
#include "lib/http/server.hpp"
#include "lib/interrupt.hpp"
#include "lib/net/client.hpp"
#include "lib/net/listener.hpp"
#include "lib/routes.hpp"
#include "lib/write_all.hpp"
#include "src/content_types.hpp"
#include "src/gate.hpp"
#include "src/platform.hpp"
#include "src/ports.hpp"
#include "src/server.hpp"
#include "src/session.hpp"

namespace vesnaro::launcher {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRootUsage =
    "Serve this exported work directory (default: beside launcher)";
constexpr std::string_view kNoBrowserUsage =
    "Do not open browser or native stop dialog (automated tests)";
constexpr std::chrono::milliseconds kReadHeaderTimeout = 10s;
constexpr std::chrono::milliseconds kIdleTimeout = 60s;
constexpr std::chrono::milliseconds kProbeLimit = 5s;
constexpr std::string_view kProbeUserAgent = "vesnaro-launcher-probe";
constexpr std::chrono::milliseconds kShutdownLimit = 3s;
#ifdef _WIN32
// The author lays vesnaro-launcher.exe beside index.html: its own folder is the work. A folder
// around it is never looked through, as the macOS bundle's is, since Windows needs none.
constexpr int kParentSteps = 1;
#else
constexpr int kParentSteps = 4;  // out of NAME.app/Contents/MacOS/
#endif
// Long enough for the interrupt watcher to raise the stop signal after the same Ctrl+C has
// ended the dialog, short enough that a dialog killed by someone else is still reported.
constexpr std::chrono::milliseconds kInterruptGrace = 200ms;

// Finder's first launch of a downloaded app may pass its process serial number as an argument.
#ifdef _WIN32
constexpr bool kDropsProcessSerialNumber = false;
#else
constexpr bool kDropsProcessSerialNumber = !VESNARO_LINUX_ROUTES;
#endif
// macOS starts a process with a soft limit of 256 descriptors, which the accept loop meets at
// about 230 connections, and refuses a soft limit above OPEN_MAX, RLIM_INFINITY included.
// Linux's usual 1024 is plenty for a player's browser, so its limit is left alone.
constexpr bool kRaisesDescriptorLimit = !VESNARO_LINUX_ROUTES;
#if defined(OPEN_MAX)
constexpr rlim_t kDescriptorCeiling = OPEN_MAX;
#else
constexpr rlim_t kDescriptorCeiling = 10240;  // macOS's OPEN_MAX, for the portable routes
#endif
constexpr std::string_view kTranslocatedFolder = "/AppTranslocation/";

// Runs its function when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

#ifdef _WIN32
// Windows names its own paths with backslashes; the launcher's path texts use "/" throughout.
std::string fromWindowsPath(const wchar_t* path, std::size_t length) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), nullptr, 0, nullptr,
                                   nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), text.data(), size, nullptr,
                        nullptr);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}
#endif

std::string recordedStartPath() {
#ifdef _WIN32
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) return fromWindowsPath(path.data(), n);
    path.resize(path.size() * 2);
  }
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(path.find('\0'));
  return path;
#else
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds an address.
  const char* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return path != nullptr ? path : "";
#endif
}

// dyld makes a relative exec path absolute with the working directory before main runs, so on
// macOS the start path always arrives absolute; the portable routes do the same with Linux's.
std::string startPathAsDyldGivesIt(std::string path, const Result<std::string>& directory) {
  if (VESNARO_LINUX_ROUTES || path.empty() || fs::isAbsolute(path) || !directory) return path;
  return *directory + "/" + path;
}

Result<std::string> currentDirectory() {
#ifdef _WIN32
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring path(size, L'\0');
  DWORD n = ::GetCurrentDirectoryW(size, path.data());
  if (n == 0 || n >= size) return Error::make(fmt::format("getwd: error {}", ::GetLastError()));
  return fromWindowsPath(path.data(), n);
#else
  std::unique_ptr<char, decltype(&std::free)> path(::getcwd(nullptr, 0), &std::free);
  if (!path) return Error::wrap("getwd", Error::fromErrno(errno));
  return std::string(path.get());
#endif
}

// A standard descriptor the launcher was started without would be reused by the next socket
// or file, and the ready line written into it. Read-only /dev/null keeps the number taken
// while writes to it still fail as they would on a closed descriptor.
void reserveStandardDescriptors() {
#ifndef _WIN32  // Windows gives a missing stream no number the next file could take
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
#endif
}

ProcessStart captureProcessStart() {
  reserveStandardDescriptors();
  Result<std::string> directory = currentDirectory();
  return ProcessStart{startPathAsDyldGivesIt(recordedStartPath(), directory), std::move(directory)};
}

void raiseDescriptorLimit() {
#ifndef _WIN32  // Windows has no descriptor limit of this kind
  if (!kRaisesDescriptorLimit) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = descriptorLimitTarget(limit.rlim_cur, limit.rlim_max, kDescriptorCeiling);
  if (target == limit.rlim_cur) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // the system's own limit still serves
#endif
}

// Taken before main runs, so nothing the launcher does can change what it sees.
const ProcessStart kProcessStart = captureProcessStart();

[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  // Detached tasks (serving, the stop dialog) are never waited for.
  std::_Exit(status);
}

void parseCommandLine(FlagSet& flags, int argc, char** argv) {
  flags.addString("root", std::string(kRootUsage));
  flags.addBool("no-browser", std::string(kNoBrowserUsage));
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  if (kDropsProcessSerialNumber) dropProcessSerialNumber(args);
  ParseOutcome outcome = flags.parse(args);
  if (outcome.status == ParseStatus::kParsed) return;
  (void)writeAll(STDERR_FILENO, outcome.report);
  endProcess(outcome.exitStatus());
}

template <class F>
Status startDetached(std::string_view what, F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error& e) {
    return Error::wrap(fmt::format("cannot start {}", what), Error::fromErrno(e.code().value()));
  }
  return {};
}

// The serve task's one result; the serve task fills it once, run reads it at most once.
struct ServeResult {
  std::optional<Error> error;  // set before filled is cancelled
  Context filled = Context::withCancel();
};

// The stop signal and the interrupt registration that raises it.
struct StopSignal {
  Context raised = Context::withCancel();
  std::shared_ptr<InterruptRegistration> interrupts;

  // Raises the signal and ends the registration; from any task, any number of times.
  void release() const {
    raised.cancel();
    interrupts->release();
  }
};

Status probeReadiness(const std::string& url) {
  Result<int> status = net::getStatus(url, kProbeLimit, kProbeUserAgent);
  if (!status) return Error::wrap("local service readiness", status.error());
  if (*status != 200) return Error::make(fmt::format("local service readiness: HTTP {}", *status));
  return {};
}

void writeReadyLine(const std::string& url) {
  (void)writeAll(
      STDOUT_FILENO,
      fmt::format("VESNARO_WEB_URL={}\nLocal playback is ready. Close this window or press "
                  "Ctrl+C to stop.\n",
                  url));
}

Status startStopDialog(std::shared_ptr<const StopSignal> stop, std::string url) {
  return startDetached("stop dialog", [stop = std::move(stop), url = std::move(url)] {
    Status shown = stopDialog(stop->raised, url);
    if (isStopDialogFailureReported(shown, stop->raised)) {
      (void)writeAll(STDERR_FILENO, fmt::format("Stop dialog: {}\n", shown.error().message()));
    }
    stop->release();
  });
}

// Whichever comes first: the stop signal, or the end of serving. Only serving that ended
// for another reason than the server closing is a failure.
Status waitForStop(const Context& stop, const ServeResult& served) {
  Context woken = Context::withCancel();
  Subscription onStop = stop.onDone([woken] { woken.cancel(); });
  Subscription onServed = served.filled.onDone([woken] { woken.cancel(); });
  woken.wait();
  if (served.filled.isDone() && !served.error->is(http::serverClosed())) return *served.error;
  return {};
}

Status shutDownGracefully(http::Server& server) {
  Context deadline = Context::withTimeout(kShutdownLimit);
  ScopeExit releaseDeadline([&] { deadline.cancel(); });
  return server.shutdown(deadline);
}

Result<std::shared_ptr<StopSignal>> armStopSignal() {
  auto stop = std::make_shared<StopSignal>();
  auto interrupts = InterruptRegistration::arm(stop->raised);
  if (!interrupts) return interrupts.error();
  stop->interrupts = std::move(*interrupts);
  return stop;
}

// From the announced service to the end of the graceful shutdown.
Status announceAndWait(http::Server& server, const ServeResult& served, const std::string& url,
                       bool noBrowser) {
  if (Status ready = probeReadiness(url); !ready) return ready;
  // Armed before the line goes out: whoever reads it may answer with an interrupt at once.
  Result<std::shared_ptr<StopSignal>> stop = armStopSignal();
  if (!stop) return stop.error();
  ScopeExit releaseStop([&] { (*stop)->release(); });
  writeReadyLine(url);
  if (!noBrowser) {
    if (Status opened = openBrowser(url); !opened) {
      return Error::withText(
          fmt::format("cannot open browser (address: {}): {}", url, opened.error().message()),
          opened.error());
    }
    if (Status started = startStopDialog(*stop, url); !started) return started;
  }
  if (Status waited = waitForStop((*stop)->raised, served); !waited) return waited;
  return shutDownGracefully(server);
}

// Everything from the bound listener on; each acquisition is released on every way out.
Status serve(net::Listener listener, http::HandlerPtr files, bool noBrowser) {
  ScopeExit closeListener([&] { (void)listener.close(); });
  const std::string address = listener.localAddress();
  Context service = Context::withCancel();
  ScopeExit cancelService([&] { service.cancel(); });
  auto server = std::make_shared<http::Server>(serviceHandler(address, std::move(files), service),
                                               serviceOptions());
  server->registerOnShutdown([service] { service.cancel(); });
  auto served = std::make_shared<ServeResult>();
  Status started = startDetached("serving", [server, served, ln = std::move(listener)]() mutable {
    served->error = server->serve(std::move(ln));
    served->filled.cancel();
  });
  if (!started) return started;
  ScopeExit closeServer([&] { (void)server->close(); });
  return announceAndWait(*server, *served, "http://" + address + "/", noBrowser);
}

}  // namespace

http::HandlerPtr serviceHandler(std::string address, http::HandlerPtr files, Context service) {
  return localHandler(std::move(address), sessionHandler(std::move(files), std::move(service)));
}

http::ServerOptions serviceOptions() {
  http::ServerOptions options;
  options.readHeaderTimeout = kReadHeaderTimeout;
  options.idleTimeout = kIdleTimeout;
  return options;
}

const ProcessStart& processStart() { return kProcessStart; }

bool isTranslocated(std::string_view startPath) {
  return startPath.find(kTranslocatedFolder) != std::string_view::npos;
}

const Error& translocatedStart() {
  static const Error error = Error::make(
      "macOS started the launcher from a read-only copy of its bundle (App Translocation), not "
      "from the work folder; remove the quarantine attribute from the work folder (xattr -dr "
      "com.apple.quarantine FOLDER) or move the folder with Finder, then open it again");
  return error;
}

Result<std::string> defaultRoot(std::string_view startPath,
                                const Result<std::string>& startDirectory) {
  if (startPath.empty()) return Error::make("cannot find executable path");
  std::string path(startPath);
  if (!fs::isAbsolute(path)) {
    if (!startDirectory) return startDirectory.error();
    if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
    path = *startDirectory + "/" + path;
  }
  // Only the copied bundle is there, so the folder above it holds no work.
  if (isTranslocated(path)) return translocatedStart();
  for (int step = 0; step < kParentSteps; ++step) path = fs::parentDir(path);
  return path;
}

Result<std::string> defaultRoot() {
  return defaultRoot(kProcessStart.startPath, kProcessStart.startDirectory);
}

Status run(FlagSet& flags, int argc, char** argv) {
  parseCommandLine(flags, argc, argv);
  std::string root = *flags.text("root");
  if (root.empty()) {
    Result<std::string> found = defaultRoot();
    if (!found) return found.error();
    root = std::move(*found);
  }
  if (Status installed = installContentTypes(); !installed) return installed;
  Result<http::HandlerPtr> files = fileHandler(root);
  if (!files) return files.error();
  Result<net::Listener> listener = listenLocalPorts(net::listenTcp);
  if (!listener) return listener.error();
  return serve(std::move(*listener), std::move(*files), flags.boolean("no-browser"));
}

void dropProcessSerialNumber(std::vector<std::string_view>& args) {
  constexpr std::string_view kPrefix = "-psn_";
  if (args.empty() || !args.front().starts_with(kPrefix)) return;
  std::string_view number = args.front().substr(kPrefix.size());
  bool isSerial = !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '_';
  });
  if (isSerial) args.erase(args.begin());
}

rlim_t descriptorLimitTarget(rlim_t soft, rlim_t hard, rlim_t ceiling) {
  // RLIM_INFINITY is the largest value, so an unlimited hard limit gives the ceiling.
  return std::max(soft, std::min(hard, ceiling));
}

bool isStopDialogFailureReported(const Status& shown, const Context& stop) {
  if (shown) return false;
  // Ctrl+C reaches the dialog, a member of the terminal's process group, as well as the
  // launcher, whose interrupt watcher may not yet have raised the stop signal.
#ifndef _WIN32  // Windows' dialog is a window of the launcher's own, not a child
  if (shown.error().is(childInterrupted())) (void)stop.waitFor(kInterruptGrace);
#endif
  return !stop.isDone();
}

int mainEntry(int argc, char** argv) {
  raiseDescriptorLimit();
  FlagSet flags(argc > 0 ? argv[0] : "");
  Status result = run(flags, argc, argv);
  if (result) endProcess(0);
  const std::string& text = result.error().message();
  (void)writeAll(STDERR_FILENO, fmt::format("Vesnaro Web Launcher: {}\n", text));
  if (!flags.boolean("no-browser")) showError(text);
  endProcess(1);
}

}  // namespace vesnaro::launcher
