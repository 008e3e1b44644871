/*
 * Starts a child with fork and execve, its standard streams on pipes, and follows it to its end
 * under deadlines. spawn returns once the exec has worked or failed, which a fourth pipe tells it.
 * After that the reading methods and wait share two non-blocking descriptors and two text buffers,
 * so output taken in by one is there for the next. wait reaps the child, clears its pid and keeps
 * the report; the destructor kills and reaps a child not yet reaped.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/os.hpp"

extern char** environ;

namespace vesnaro::testing {

namespace {

using Clock = Process::Clock;

// Without a process descriptor to poll, the end of the child is looked for this often.
constexpr std::chrono::milliseconds kReapPollCadence{10};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> newPipe() {
  int fds[2];
  if (!openPipe(fds)) return Error::wrap("pipe", Error::fromErrno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Shrinks the pipe where the system allows it, then fills it; the child's end blocks again.
void fillPipe(int writeFd) {
#ifdef F_SETPIPE_SZ
  ::fcntl(writeFd, F_SETPIPE_SZ, 4096);
#endif
  // Non-blocking while filling, so that a full pipe ends the loops with an error; a blocking write
  // would hang, since nobody is reading yet.
  setNonBlocking(writeFd);
  const std::string filler(4096, '.');
  while (::write(writeFd, filler.data(), filler.size()) > 0) {
  }
  // A write of up to PIPE_BUF bytes goes in whole or not at all, so a little room may remain after
  // the last refusal; single bytes use it up.
  while (::write(writeFd, filler.data(), 1) > 0) {
  }
  ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) & ~O_NONBLOCK);
}

// Rounds up, so 0.4 ms left gives 1 and not 0, which would look like a timeout too early. A
// deadline already passed gives 0, and cap keeps the count within poll's int: an hour is
// 3,600,000.
int pollTimeout(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// The result points into texts and ends with the null that execve expects, so texts must outlive
// it unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec only async-signal-safe calls; a failure reports errno through report.
[[noreturn]] void execChild(const SpawnOptions& options, Pipe& in, Pipe& out, Pipe& err, int report,
                            char** argv, char** envp) {
  ::dup2(in.read.get(), STDIN_FILENO);
  if (options.stdoutClosed) {
    ::close(STDOUT_FILENO);
  } else {
    ::dup2(out.write.get(), STDOUT_FILENO);
  }
  ::dup2(err.write.get(), STDERR_FILENO);
  // dup2 leaves close-on-exec off on the copy, which therefore stays open in the new program.
  for (auto [ours, theirs] : options.descriptors) {
    if (ours == theirs) {
      ::fcntl(theirs, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
    } else {
      ::dup2(ours, theirs);
    }
  }
  if (options.ownGroup) ::setpgid(0, 0);
  // Blocked and ignored signals stay so across an exec. Without this reset, a parent that blocks
  // or ignores SIGINT or SIGPIPE would change how the child reacts to them.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault{};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &byDefault, nullptr);
  ::sigaction(SIGPIPE, &byDefault, nullptr);
  if (options.directory.empty() || ::chdir(options.directory.c_str()) == 0) {
    ::execve(options.program.c_str(), argv, envp);
  }
  // Reached only when chdir or execve failed, with errno giving the reason. A successful exec
  // writes nothing: it closes report, and the parent reads end of file.
  int code = errno;
  ssize_t ignored = ::write(report, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

std::string signalName(int number) {
  struct Named {
    int number;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
      {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
  };
  for (const Named& named : kNames) {
    if (named.number == number) return named.name;
  }
  return fmt::format("signal {}", number);
}

}  // namespace

ExitReport exitedWith(int code) { return ExitReport{true, code}; }
ExitReport killedBy(int signal) { return ExitReport{false, signal}; }

std::string describe(const ExitReport& report) {
  if (report.exited) return fmt::format("exit status {}", report.code);
  return "killed by " + signalName(report.code);
}

std::string describe(const ExitOutcome& outcome) {
  if (outcome.report) return describe(*outcome.report);
  auto waited = outcome.waited;
  // 5000 ms prints as "5 s", while 1500 ms stays "1500 ms", so nothing is rounded away.
  if (waited.count() % 1000 == 0) {
    return fmt::format("still running after {} s", waited.count() / 1000);
  }
  return fmt::format("still running after {} ms", waited.count());
}

void PrintTo(const ExitReport& report, std::ostream* out) { *out << describe(report); }
void PrintTo(const ExitOutcome& outcome, std::ostream* out) { *out << describe(outcome); }

Result<Process> Process::spawn(SpawnOptions options) {
  std::vector<std::string> args = options.args;
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  // Built before the fork, because allocating is not async-signal-safe. args and env must not
  // change from here on.
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  Result<Pipe> in = newPipe(), out = newPipe(), err = newPipe(), report = newPipe();
  for (const Result<Pipe>* p : {&in, &out, &err, &report}) {
    if (!*p) return p->error();
  }
  if (options.stdoutFull) fillPipe(out->write.get());
  // Dropped before the fork, so neither process holds a read end when the program first writes.
  // The reading methods then treat standard output as already ended.
  if (options.stdoutUnread) out->read.reset();
  pid_t pid = ::fork();
  if (pid < 0) return Error::wrap("fork", Error::fromErrno(errno));
  if (pid == 0) execChild(options, *in, *out, *err, report->write.get(), argv.data(), envp.data());
  if (options.ownGroup) ::setpgid(pid, pid);  // also here, so no signal to the group comes early
  // While this process kept its write end open, the read below would never meet end of file after
  // a successful exec.
  report->write.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // No bytes means the exec closed the pipe and the program is running; otherwise code holds the
  // child's errno. The failed child exits by itself and is reaped here, as no Process will exist
  // to do it.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return Error::wrap(fmt::format("start {}", options.program), Error::fromErrno(code));
  }
  Process child;
  child.pid_ = pid;
  child.ownGroup_ = options.ownGroup;
  // Only our ends move into child. The others close when spawn returns; a write end kept here
  // would hold off end of file on the child's output.
  child.stdin_ = std::move(in->write);
  child.stdout_ = std::move(out->read);
  child.stderr_ = std::move(err->read);
  // The flag belongs to the read end alone, so the child's own writes still block on a full pipe.
  setNonBlocking(child.stdout_.get());
  setNonBlocking(child.stderr_.get());
#ifdef SYS_pidfd_open
  child.pidFd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  return child;
}

// Taking the pid out of other leaves -1 there, so its destructor does not kill the child that now
// belongs here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ownGroup_(other.ownGroup_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      pidFd_(std::move(other.pidFd_)),
      stdoutText_(std::move(other.stdoutText_)),
      stderrText_(std::move(other.stderrText_)),
      report_(std::move(other.report_)) {}

Process::~Process() {
  // A reaped child's number may already belong to another process, so nothing is signalled then.
  // Otherwise a negative pid makes kill reach the child's whole group.
  if (pid_ <= 0) return;
  ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Reads until the pipe is empty for now or has ended. End of file and unexpected errors both reset
// fd, which takes it out of later polls.
bool Process::drain(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  while (fd) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      fd.reset();
    }
  }
  return false;
}

std::optional<std::string> Process::readFirstChunk(Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (stdout_) {
    pollfd entry{stdout_.get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, pollTimeout(deadline, std::chrono::hours(1)));
    if (ready == 0) return std::nullopt;
    if (ready < 0) continue;
    char buffer[65536];
    ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
    if (n > 0) {
      // Kept here too, so that later searches and stdoutText() still include this chunk.
      stdoutText_.append(buffer, static_cast<std::size_t>(n));
      return std::string(buffer, static_cast<std::size_t>(n));
    }
    if (n == 0) stdout_.reset();
  }
  return std::nullopt;
}

std::optional<std::string> Process::readStdoutUntil(std::string_view needle,
                                                    Clock::duration timeout) {
  // The end of standard output also stops the reading; otherwise an open standard error could hold
  // it up until the timeout.
  bool seen = readUntil(
      [&](const Process& self) {
        return self.stdoutText_.find(needle) != std::string::npos || !self.stdout_;
      },
      timeout);
  // seen is also true when the stream ended without needle, so the text is searched once more.
  if (!seen || stdoutText_.find(needle) == std::string::npos) return std::nullopt;
  return stdoutText_;
}

bool Process::readUntil(const std::function<bool(const Process&)>& seen, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!seen(*this)) {
    std::vector<pollfd> entries;
    if (stdout_) entries.push_back({stdout_.get(), POLLIN, 0});
    if (stderr_) entries.push_back({stderr_.get(), POLLIN, 0});
    // With both streams ended no new text can come, and poll on an empty list would merely sleep
    // until the deadline.
    if (entries.empty()) return false;
    int ready =
        ::poll(entries.data(), entries.size(), pollTimeout(deadline, std::chrono::hours(1)));
    if (ready == 0) return false;
    drain(stdout_, stdoutText_);
    drain(stderr_, stderrText_);
  }
  return true;
}

Status Process::signal(int number) {
  // pid_ is -1 after reaping, and kill(-1) would signal every process we are allowed to reach.
  if (pid_ <= 0) return Error::make("process already reaped");
  if (::kill(pid_, number) != 0) return Error::wrap("kill", Error::fromErrno(errno));
  return {};
}

ExitOutcome Process::wait(Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // A later call finds the report already set and does not wait for a child that is gone.
  while (!report_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      report_ = WIFEXITED(status) ? exitedWith(WEXITSTATUS(status)) : killedBy(WTERMSIG(status));
      break;
    }
    // Checked after waitpid, so even a zero timeout notices a child that has already ended.
    if (Clock::now() >= deadline) {
      return {std::nullopt, std::chrono::duration_cast<std::chrono::milliseconds>(timeout)};
    }
    std::vector<pollfd> entries;
    if (pidFd_) entries.push_back({pidFd_.get(), POLLIN, 0});
    if (stdout_) entries.push_back({stdout_.get(), POLLIN, 0});
    if (stderr_) entries.push_back({stderr_.get(), POLLIN, 0});
    // A process descriptor wakes poll when the child ends, so the sleep may be long. Without one
    // only waitpid shows the end, and it is asked again after 10 ms at the latest.
    auto cap = pidFd_ ? std::chrono::milliseconds(std::chrono::hours(1)) : kReapPollCadence;
    ::poll(entries.data(), entries.size(), pollTimeout(deadline, cap));
    drain(stdout_, stdoutText_);
    drain(stderr_, stderrText_);
  }
  // Output written just before the end may still be in the pipes. drain stops when they are empty,
  // so a descendant holding them open does not delay the return.
  drain(stdout_, stdoutText_);
  drain(stderr_, stderrText_);
  return {report_, {}};
}

std::string outputAsUnprivileged(const std::function<std::string()>& produce) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // The group goes first, since after setuid the process would no longer have the right to
    // change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string text = produce();
    ssize_t written = ::write(ends[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(ends[1]);
  std::string got;
  char buffer[256];
  // Read to the end before waitpid: a text larger than the pipe would otherwise leave the child
  // blocked in write and this process waiting for it.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

}  // namespace vesnaro::testing
