#include "lib/exec/run_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <sys/event.h>

#include "lib/unique_fd.hpp"
#endif

namespace vesnaro {
namespace {

struct SignalName {
  int number;
  const char* name;
};

// Fixed names, so a report reads the same on every system whatever strsignal() says there.
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGSYS, "bad system call"},
};

std::string signalName(int number) {
  for (const SignalName& known : kSignalNames) {
    if (known.number == number) return known.name;
  }
  return fmt::format("signal {}", number);
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

char** inheritedEnvironment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();  // environ is not reliably visible outside the main executable
#else
  return environ;
#endif
}

// The child's standard streams and descriptors; destroyed on every way out.
class FileActions {
 public:
  FileActions() : error_(posix_spawn_file_actions_init(&actions_)), initialized_(error_ == 0) {
    for (int fd = 0; fd <= 2 && error_ == 0; ++fd) {
      error_ = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
#if !defined(__APPLE__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Our own descriptors are close-on-exec, but one opened by a library may not be.
    if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }
  ~FileActions() {
    if (initialized_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int error() const { return error_; }  // errno value of the first failed step, 0 when none
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
  bool initialized_;
};

// A clean signal mask for the child, whatever the calling thread blocks.
class SpawnAttributes {
 public:
  SpawnAttributes() : error_(posix_spawnattr_init(&attr_)), initialized_(error_ == 0) {
    short flags = POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the three streams set up above survive
#endif
    sigset_t empty;
    sigemptyset(&empty);
    if (error_ == 0) error_ = posix_spawnattr_setsigmask(&attr_, &empty);
    if (error_ == 0) error_ = posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() {
    if (initialized_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
  bool initialized_;
};

Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  FileActions actions;
  SpawnAttributes attributes;
  int code = actions.error() != 0 ? actions.error() : attributes.error();
  pid_t pid = -1;
  if (code == 0) {
    code = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                       inheritedEnvironment());
  }
  if (code != 0) return Error::wrap(fmt::format("fork/exec {}", program), Error::fromErrno(code));
  return pid;
}

Error waitFailed(int code) { return Error::wrap("wait", Error::fromErrno(code)); }

#if defined(__APPLE__)
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid && info.si_code != CLD_STOPPED && info.si_code != CLD_CONTINUED;
}

// Blocks until the child has ended but leaves it unreaped, so its pid cannot be reused yet.
// waitid(WEXITED | WNOWAIT) returns here for a stopped child too, so the exit is watched with a
// kqueue note, which fires on the exit alone. Registered before the look at the child, it also
// sees an exit that comes between the two; ESRCH means the child has already ended.
Status awaitExitUnreaped(pid_t pid) {
  UniqueFd queue(::kqueue());
  if (!queue) return waitFailed(errno);
  struct kevent watch{};
  EV_SET(&watch, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (::kevent(queue.get(), &watch, 1, nullptr, 0, nullptr) != 0) {
    return errno == ESRCH ? Status{} : waitFailed(errno);
  }
  if (hasEnded(pid)) return {};
  struct kevent fired{};
  while (::kevent(queue.get(), nullptr, 0, &fired, 1, nullptr) < 0) {
    if (errno != EINTR) return waitFailed(errno);
  }
  return {};
}
#else
// Blocks until the child has ended but leaves it unreaped, so its pid cannot be reused yet.
Status awaitExitUnreaped(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return waitFailed(errno);
  }
  return {};
}
#endif

Result<int> reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return waitFailed(errno);
  }
  return status;
}

Error outcomeError(int status) {
  std::string text = describeWaitStatus(status);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) {
    return Error::withText(std::move(text), childInterrupted());
  }
  return Error::make(std::move(text));
}

}  // namespace

const Error& childInterrupted() {
  static const Error error = Error::make("signal: interrupt");
  return error;
}

Status runCommand(std::string_view program, const std::vector<std::string>& args,
                  const Context* cancel) {
  if (cancel != nullptr && cancel->isDone()) return *cancel->err();
  Result<pid_t> pid = spawnChild(std::string(program), args);
  if (!pid) return pid.error();

  Subscription killer;
  if (cancel != nullptr) {
    killer = cancel->onDone([child = *pid] { ::kill(child, SIGKILL); });
  }
  Status exited = awaitExitUnreaped(*pid);
  // After this no kill can be sent, so reaping cannot hand the pid to another process under it.
  killer.reset();
  Result<int> status = reap(*pid);
  if (!exited) return exited.error();
  if (!status) return status.error();
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return outcomeError(*status);
}

}  // namespace vesnaro
