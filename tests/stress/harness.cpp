/*
 * Builds a temporary tree with a secret beside the served directory, runs the launcher on it as a
 * child process, and talks to it over a blocking loopback socket. Launcher learns host and port
 * from the child's ready output, and Client::open takes that port. The child's state goes through
 * alive(), which reaps it and stores the exit status that stop() and the destructor rely on.
 * Client reads into one buffer shared by its parsing methods, so bytes past the current response
 * stay there for the next one.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/os.hpp"

namespace vesnaro::stress {

namespace {

namespace stdfs = std::filesystem;

// Creates the parent directories first, which is how root, assets, static and outside come into
// being.
void writeFile(const std::string& path, std::string_view content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

// A fixed seed gives the same bytes on every run. The state must start nonzero, as a xorshift
// generator stays at zero once there.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 0x9e3779b9;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>('a' + x % 26);  // letters only: no window of the secret's dashes
  }
  return bytes;
}

// Reads the ready line from the child's standard output within the limit; the service URL.
std::string readReadyLine(int fd, Seconds limit) {
  std::string out;
  auto until = Clock::now() + limit;
  // Waits for the closing text rather than the URL key, so a URL printed before it is complete
  // even when it arrives split over several reads.
  while (out.find("Ctrl+C to stop.\n") == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polling in slices of 100 ms brings the loop back to its deadline while the child is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file means the child has closed its output, usually by exiting; what it printed so
    // far goes into the exception text below.
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  const std::string key = "VESNARO_WEB_URL=";
  std::size_t at = out.find(key);
  if (at == std::string::npos) throw std::runtime_error("no ready line: " + out);
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

}  // namespace

Work::Work() {
  std::string pattern = (stdfs::temp_directory_path() / "vesnaro-stress-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves links in the temporary directory's own path, so base and root are real paths.
  base = stdfs::canonical(pattern).string();
  root = base + "/work";
  secret = "SECRET-0b5e8d2a-outside-the-work-a2d8e5b0-SECRET\n";
  allowed = "allowed content, served through the link\n";
  big = patterned(kBigSize);
  writeFile(base + "/secret.txt", secret);
  writeFile(base + "/outside/f.txt", secret);
  writeFile(root + "/index.html", "<!doctype html><title>stress</title><p>hello</p>\n");
  writeFile(root + "/assets/allowed.txt", allowed);
  writeFile(root + "/static/f.txt", allowed);
  writeFile(root + "/assets/big.bin", big);
  writeFile(root + "/assets/small.json", "{\"small\":true}\n");
  writeFile(root + "/assets/mid.bin", big.substr(0, 256 << 10));
  // Link targets are relative to the link's directory: swap leads to assets/allowed.txt and dswap
  // to root/static. Both start inside the root. static and outside each hold an f.txt, so
  // dswap/f.txt exists whichever of the two the link points at.
  stdfs::create_symlink("allowed.txt", root + "/assets/swap");
  stdfs::create_symlink("../static", root + "/assets/dswap");
}

Work::~Work() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  stdfs::remove_all(base, ignored);
}

bool Work::holdsSecret(std::string_view bytes) const {
  // The secret is 49 bytes, so i runs from 0 to 41. Short windows also catch a partial leak, such
  // as a response cut off in the middle of the secret; a piece under 8 bytes goes unnoticed.
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    if (bytes.find(std::string_view(secret).substr(i, 8)) != std::string_view::npos) return true;
  }
  return false;
}

Launcher::Launcher(const std::string& path, const std::string& root, std::optional<int> fdLimit) {
  int out[2];
  if (!testing::openPipe(out)) throw std::runtime_error("pipe failed");
  // Together with the process id, the counter gives each launcher of this process its own log
  // file.
  static int started = 0;
  stderrPath_ = (stdfs::temp_directory_path() / "vesnaro-stress-launcher-").string() +
                std::to_string(::getpid()) + "-" + std::to_string(++started) + ".log";
  pid_ = ::fork();
  if (pid_ == 0) {
    // Applied between fork and exec, so the limit binds the launcher and leaves this process
    // alone. Soft and hard limits are both set, so an unprivileged launcher cannot raise it again.
    if (fdLimit) {
      rlimit rl{rlim_t(*fdLimit), rlim_t(*fdLimit)};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execl(path.c_str(), path.c_str(), "-no-browser", "-root", root.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, readReadyLine sees end of file when the child exits
  // instead of waiting out the 15 seconds. The read end closes when the constructor returns, so
  // later standard output is not read.
  UniqueFd reader(out[0]);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  std::string url = readReadyLine(reader.get(), Seconds(15));
  host_ = url.substr(7, url.size() - 8);  // between "http://" and the final "/"
  port_ = std::stoi(host_.substr(host_.find(':') + 1));
}

Launcher::~Launcher() {
  if (pid_ > 0 && !exitStatus_) stop();
}

// A child can be reaped once, so the status is stored on the spot and later calls answer from it
// without another waitpid. A death by signal 9 is stored as 137.
bool Launcher::alive() {
  if (exitStatus_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Gives -1 when the count cannot be read.
int Launcher::openDescriptors() const { return testing::openDescriptorCount(pid_).value_or(-1); }

long Launcher::residentKiB() const { return testing::residentKiB(pid_).value_or(-1); }

std::string Launcher::stderrText() const {
  std::ifstream in(stderrPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Launcher::stop() {
  // Asking alive() first avoids signalling a process id that has already been reaped and may
  // belong to another process.
  if (alive()) ::kill(pid_, SIGINT);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (alive() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (alive()) {
    ::kill(pid_, SIGKILL);
    while (alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // alive() returns false only with exitStatus_ set, so the dereference is valid here. After a
  // zero exit the log is removed, and stderrText() then returns an empty string; read it before
  // stop() if it matters.
  if (*exitStatus_ == 0) {
    std::error_code ignored;
    stdfs::remove(stderrPath_, ignored);
  } else {
    std::printf("  launcher exit status %d; its standard error is kept in %s\n", *exitStatus_,
                stderrPath_.c_str());
  }
  return *exitStatus_;
}

std::optional<Client> Client::open(int port, std::chrono::milliseconds limit) {
  UniqueFd fd = testing::openStreamSocket();
  if (!fd) return std::nullopt;
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
  // 0 would mean no timeout at all.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  return Client(std::move(fd));
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would kill the stress run.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool Client::fill() {
  char buf[64 << 10];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  // End of file, an error and an expired timeout all end up as false; callers cannot tell them
  // apart.
  if (n <= 0) return false;
  buffer_.append(buf, std::size_t(n));
  return true;
}

std::optional<std::string> Client::takeLine() {
  std::size_t end;
  while ((end = buffer_.find("\r\n", scanned_)) == std::string::npos) {
    // Resumes one byte before the end, since a "\r" may have arrived without its "\n". With
    // "HTTP/1.1 200 OK\r" buffered, 16 bytes, the next search starts at 15.
    scanned_ = buffer_.empty() ? 0 : buffer_.size() - 1;
    if (!fill()) return std::nullopt;
  }
  // Also resets scanned_, because the erase below moves the next line to the front of the buffer.
  std::string line = buffer_.substr(scanned_ = 0, end);
  buffer_.erase(0, end + 2);
  return line;
}

// Appends rather than assigns, so takeChunked can gather its chunks in one string.
bool Client::takeBody(std::size_t length, std::string& body) {
  while (buffer_.size() < length) {
    if (!fill()) return false;
  }
  body.append(buffer_, 0, length);
  buffer_.erase(0, length);
  return true;
}

bool Client::takeChunked(std::string& body) {
  while (true) {
    auto size = takeLine();
    if (!size) return false;
    std::size_t length = std::stoul(*size, nullptr, 16);
    // The extra takeLine consumes the CRLF after each chunk's data. After the zero chunk it takes
    // the blank line that ends the body, leaving the connection ready for the next response.
    if (!takeBody(length, body) || !takeLine()) return false;
    if (length == 0) return true;
  }
}

std::optional<Response> Client::receive(bool isHead) {
  Response r;
  auto status = takeLine();
  if (!status || status->size() < 12) return std::nullopt;
  // The code starts after the 9 characters of "HTTP/1.1 ", which is why a status line under 12
  // characters is rejected above.
  r.status = std::atoi(status->c_str() + 9);
  std::optional<std::size_t> length;
  bool chunked = false;
  while (true) {
    auto line = takeLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    r.head += *line + "\n";
    std::string lower = *line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.rfind("content-length:", 0) == 0) length = std::stoul(lower.substr(15));
    if (lower == "transfer-encoding: chunked") chunked = true;
  }
  // These responses have no body even when they state a Content-Length; waiting for one would
  // block until the timeout.
  if (isHead || r.status == 304 || r.status == 204) return r;
  if (chunked) return takeChunked(r.body) ? std::optional(r) : std::nullopt;
  if (length) return takeBody(*length, r.body) ? std::optional(r) : std::nullopt;
  // Without a length or chunking, the body runs until the connection closes, so nothing can follow
  // it on this client.
  while (fill()) {
  }
  r.body = std::move(buffer_);
  return r;
}

bool Client::receiveUntil(std::string_view marker) {
  while (buffer_.find(marker) == std::string::npos) {
    if (!fill()) return false;
  }
  return true;
}

// Each line in extraHeaders must bring its own CRLF, since the one appended after them is the
// blank line that ends the request.
std::string getRequest(const std::string& host, std::string_view path,
                       std::string_view extraHeaders) {
  std::string request = "GET ";
  request.append(path).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  request.append(extraHeaders).append("\r\n");
  return request;
}

double Latencies::percentile(double p) const {
  if (micros.empty()) return 0;
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  // With four samples, p = 50 gives index 2, the third smallest; p = 100 gives 4, which min brings
  // back to the last index, 3.
  std::size_t at = std::min(sorted.size() - 1, std::size_t(p / 100.0 * double(sorted.size())));
  return sorted[at];
}

long raiseDescriptorLimit(long want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rlim_t(want) > rl.rlim_cur) {
    // The hard limit is raised only when want exceeds it, which needs privilege. If that is
    // refused, the soft limit goes up to the existing hard limit, so the result can be below want.
    rlimit raised{rlim_t(want), std::max(rl.rlim_max, rlim_t(want))};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised = {rl.rlim_max, rl.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return long(rl.rlim_cur);
}

int settleDescriptors(Launcher& launcher, int target, Seconds limit) {
  auto until = Clock::now() + limit;
  int count = launcher.openDescriptors();
  // An unreadable count of -1 ends the wait at once for any target of 0 or more, so callers should
  // check for it.
  while (count > target && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = launcher.openDescriptors();
  }
  return count;
}

}  // namespace vesnaro::stress
