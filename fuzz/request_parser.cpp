// The request parser over a connection's bytes: however the bytes are split into reads, the
// messages and refusals that come out are the same, and an accepted head is well formed.
// Input: two bytes choosing a split point, then the raw bytes of the connection.
#include "lib/http/request_parser.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"

namespace {

using vesnaro::fuzz::fail;
using vesnaro::http::Refusal;
using vesnaro::http::Request;
using vesnaro::http::RequestParser;

// Passed to the parser as its limit on the size of a head.
constexpr std::size_t kMaxHeaderBytes = 4096;  // small, so the too-large refusal is reachable
// Longer inputs skip the byte-by-byte run, which calls receive once per byte.
constexpr std::size_t kByteByByteLimit = 384;

// Two runs are compared only through this text, so a property left out of it can differ unnoticed.
// It reads the parser as well as the request, so it has to run before start() begins the next
// message.
std::string describe(const Request& r, const RequestParser& p) {
  std::string text = r.method + " " + r.target + " host=" + r.host + " path=" + r.path +
                     " query=" + r.rawQuery + " v=" + std::to_string(r.versionMajor) + "." +
                     std::to_string(r.versionMinor) + " body=" + std::to_string(p.bodyBytesRead()) +
                     " keepalive=" + std::to_string(p.wantsKeepAlive()) +
                     " continue=" + std::to_string(p.expectsContinue()) + "\n";
  for (const auto& [name, value] : r.headers.fields()) text += "  " + name + ": " + value + "\n";
  return text;
}

void checkAccepted(const Request& r) {
  if (r.method.empty()) fail("accepted head without a method", r.target);
  if (r.versionMajor != 1) fail("accepted head of another major version", r.target);
  // The empty test comes first because path[0] is read right after it; an empty path and a lone
  // "*" are both accepted.
  bool pathOk = r.path.empty() || r.path[0] == '/' || r.path == "*";
  if (!pathOk) fail("accepted head with a path that is not absolute", r.path);
  for (const auto& field : r.headers.fields()) {
    if (vesnaro::http::equalsIgnoreCase(field.first, "host")) fail("Host handed on as a field");
  }
}

// Feeds one connection's reads the way the server does and records what each message became.
class Connection {
 public:
  Connection() : parser_(kMaxHeaderBytes) { parser_.start(request_); }

  void receive(std::string_view bytes) {
    if (closed_) return;
    buffer_.append(bytes);
    drain();
  }
  std::vector<std::string> finish() {
    // As the server does: a message cut short by the end of the stream is a 400.
    if (!closed_ && (!buffer_.empty() || parser_.headDone())) {
      events_.push_back("refused " + std::to_string(static_cast<int>(Refusal::kBadRequest)));
    }
    return std::move(events_);
  }

 private:
  void refuse() {
    // The number of the refusal is kept, so two runs must agree on the reason and not just on the
    // fact.
    events_.push_back("refused " + std::to_string(static_cast<int>(parser_.refusal())));
    closed_ = true;
  }
  // One read may hold several messages, so this loops until the parser needs more bytes. What it
  // did not consume stays in buffer_, in front of the next read.
  void drain() {
    while (!closed_) {
      if (!parser_.headDone()) {
        buffer_.erase(0, parser_.parseHead(buffer_));  // complete lines are taken as they come
        if (parser_.refusal() != Refusal::kNone) return refuse();
        if (!parser_.headDone()) return;
        checkAccepted(request_);
      }
      if (!parser_.complete()) {
        buffer_.erase(0, parser_.parseBody(buffer_));
        if (parser_.refusal() != Refusal::kNone) return refuse();
        if (!parser_.complete()) return;
      }
      // Both the description and the keep-alive answer are taken before start() hands the parser
      // its next message.
      events_.push_back(describe(request_, parser_));
      if (!parser_.wantsKeepAlive()) closed_ = true;
      parser_.start(request_);
    }
  }

  RequestParser parser_;
  Request request_;
  std::string buffer_;
  std::vector<std::string> events_;
  bool closed_ = false;
};

// Cuts must ascend and stay within bytes, or cut - from wraps around. The end is added as the last
// cut: 10 bytes with a cut at 3 arrive as reads of 3 and 7.
std::vector<std::string> parseInReads(std::string_view bytes, std::vector<std::size_t> cuts) {
  Connection connection;
  std::size_t from = 0;
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    connection.receive(bytes.substr(from, cut - from));
    from = cut;
  }
  return connection.finish();
}

std::string joined(const std::vector<std::string>& events) {
  std::string text;
  for (const std::string& e : events) text += e + "|";
  return text;
}

void expectSame(const std::vector<std::string>& whole, const std::vector<std::string>& split,
                const char* how) {
  if (whole != split) fail(how, "whole: " + joined(whole) + "\nsplit: " + joined(split));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // This moves data and size past the number, so everything below sees only the connection's
  // bytes.
  std::size_t choice = vesnaro::fuzz::takeNumber(data, size, 2);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> whole = parseInReads(bytes, {});
  // An empty input would divide by zero. With choice 261 and 100 bytes the cut falls at 61; a cut
  // at 0 makes the first read empty.
  if (size > 0) expectSame(whole, parseInReads(bytes, {choice % size}), "a split read differs");
  if (size <= kByteByByteLimit) {
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < size; ++i) everyByte.push_back(i);
    expectSame(whole, parseInReads(bytes, everyByte), "byte-by-byte reads differ");
  }
  return 0;
}
