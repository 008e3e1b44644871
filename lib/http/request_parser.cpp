/*
 * Parses an HTTP/1.x request into a caller's Request in two stages on top of a Beast parser. start
 * binds the Request and resets the state; parseHead then scans the bytes for the end of the head
 * and hands Beast the whole head at once, after which checkHead applies the framing, target and
 * Host rules; parseBody feeds what follows. Both parse calls return how many bytes they used, and
 * the caller must offer the unused ones again, with more behind them. The first refusal sticks,
 * and from then on both calls use nothing.
 */
#include "request_parser.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "../text.hpp"

namespace vesnaro::http {

namespace beast = boost::beast;
using beast::error_code;

namespace {

// The replies name no length: closing the connection is what ends their body. As a macro the text
// joins the literals around it at compile time.
#define VESNARO_REPLY_HEADERS \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request" VESNARO_REPLY_HEADERS "400 Bad Request";
constexpr std::string_view kMissingHostReply =
    "HTTP/1.1 400 Bad Request: missing required Host header" VESNARO_REPLY_HEADERS
    "400 Bad Request: missing required Host header";
constexpr std::string_view kMalformedHostReply =
    "HTTP/1.1 400 Bad Request: malformed Host header" VESNARO_REPLY_HEADERS
    "400 Bad Request: malformed Host header";
constexpr std::string_view kHeaderTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large" VESNARO_REPLY_HEADERS
    "431 Request Header Fields Too Large";
#undef VESNARO_REPLY_HEADERS

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The query stays percent-encoded while the path is decoded: "/a%20b?c=%20" gives path "/a b" and
// rawQuery "c=%20". False means a broken escape in the path.
bool splitPathAndQuery(std::string_view rest, Request& request) {
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  if (question != std::string_view::npos) request.rawQuery.assign(rest.substr(question + 1));
  return percentDecode(path, request.path);
}

}  // namespace

std::string_view refusalReply(Refusal refusal) {
  switch (refusal) {
    case Refusal::kMissingHost:
      return kMissingHostReply;
    case Refusal::kMalformedHost:
      return kMalformedHostReply;
    case Refusal::kHeaderTooLarge:
      return kHeaderTooLargeReply;
    case Refusal::kNone:
    // Shares the plain 400 with kNone, which has no reply of its own.
    case Refusal::kBadRequest:
      break;
  }
  return kBadRequestReply;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. On false, out holds the part
// decoded so far. in must not view out, which is overwritten first.
bool percentDecode(std::string_view in, std::string& out) {
  std::size_t plain = in.find('%');
  out.assign(in.substr(0, plain));
  if (plain == std::string_view::npos) return true;
  out.reserve(in.size());
  for (std::size_t i = plain; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both hex digits must lie inside the text: "%4" at the end is refused, while "%41" gives 4 *
    // 16 + 1 = 65, 'A'.
    if (i + 2 >= in.size()) return false;
    int high = hexDigitValue(in[i + 1]);
    int low = hexDigitValue(in[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Tests characters, not structure, and accepts an empty value. The table is built at compile time;
// bytes above 127 are false in it.
bool isValidHostValue(std::string_view host) {
  static constexpr std::array<bool, 256> kHostChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[static_cast<std::size_t>(c)] =
          isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c));
    for (char c : std::string_view("!$%&'()*+,-.:;=[]_~"))
      table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  for (char c : host) {
    if (!kHostChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool splitTarget(std::string_view method, std::string_view target, Request& request) {
  if (target.empty()) return false;
  if (target[0] == '/') return splitPathAndQuery(target, request);
  if (target == "*") {
    request.path = "*";
    return true;
  }
  if (method == "CONNECT") {  // authority-form, RFC 9112 section 3.2.3
    // There is no path in this form, so request.path stays as start left it, empty.
    request.host.assign(target);
    return true;
  }
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || !isUriScheme(target.substr(0, colon))) return false;
  std::string_view rest = target.substr(colon + 3);
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  // Whatever precedes the last '@' is user information and is left out of the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  request.host.assign(authority);
  // With nothing after the authority, path and query stay empty.
  if (authorityEnd == std::string_view::npos) return true;
  return splitPathAndQuery(rest.substr(authorityEnd), request);
}

// Records the head straight into the Request, so no second copy of the fields is kept.
struct RequestParser::Beast final : beast::http::basic_parser<true> {
  // Not owned; start sets it before the first byte is parsed, since the callbacks write through
  // it.
  Request* request = nullptr;
  int version = 0;
  int hostLines = 0;
  int transferEncodingLines = 0;
  int contentLengthLines = 0;
  // Tells of the last Transfer-Encoding line seen, which is enough because checkHead refuses more
  // than one.
  bool chunkedOnly = false;
  bool expectsContinue = false;
  bool inTrailer = false;
  std::string hostValue;
  std::uint64_t bodyBytes = 0;

  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int v, error_code&) override {
    // Copied, because Beast's views are not promised to outlive the callback.
    request->method.assign(method.data(), method.size());
    request->target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field name, beast::string_view nameText, beast::string_view value,
                     error_code&) override {
    if (inTrailer) return;  // trailers never become header fields
    std::string_view text(value.data(), value.size());
    switch (name) {
      case beast::http::field::host:
        // Host is kept out of request->headers. A repeated line overwrites the value, but the
        // count lets checkHead refuse the request.
        ++hostLines;
        hostValue.assign(text);
        return;
      case beast::http::field::transfer_encoding:
        ++transferEncodingLines;
        chunkedOnly = beast::iequals(value, "chunked");
        break;
      case beast::http::field::content_length:
        ++contentLengthLines;
        break;
      case beast::http::field::expect:
        expectsContinue = beast::iequals(value, "100-continue");
        break;
      default:
        break;
    }
    request->headers.add(std::string_view(nameText.data(), nameText.size()), text);
  }

  // Runs once the header fields are finished, so a field reported later is a trailer.
  void on_header_impl(error_code&) override { inTrailer = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    // Body bytes are counted and not stored; returning the full size tells Beast they were taken.
    bodyBytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
    // A size that no signed 64-bit length can hold is an attack, not an upload.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // Makes put stop with an error, which parseBody turns into kBadRequest.
      ec = beast::http::error::bad_chunk;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

RequestParser::RequestParser(std::size_t maxHeaderBytes) : maxHeaderBytes_(maxHeaderBytes) {}

RequestParser::~RequestParser() = default;

void RequestParser::start(Request& request) {
  request.method.clear();
  request.target.clear();
  request.host.clear();
  request.path.clear();
  request.rawQuery.clear();
  request.headers.clear();
  request.versionMajor = 1;
  request.versionMinor = 1;
  request_ = &request;
  if (beast_) {
    // A Beast parser cannot be reset; a new one in the old one's storage spares an allocation.
    Beast* storage = beast_.release();
    // beast_ has let go of the storage by now, so if the constructor throws, no destructor runs
    // twice. The catch frees raw memory, because no object lives there then.
    std::destroy_at(storage);
    try {
      beast_.reset(std::construct_at(storage));
    } catch (...) {
      ::operator delete(storage);
      throw;
    }
  } else {
    beast_ = std::make_unique<Beast>();
  }
  beast_->request = &request;
  // Makes put stop after the head, so checkHead can judge it before body parsing begins.
  beast_->eager(false);
  // Beast takes 32 bits here; without the clamp a limit of 2^32 would wrap to 0.
  beast_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(maxHeaderBytes_, std::numeric_limits<std::uint32_t>::max())));
  // Switches off Beast's built-in default limit on body size.
  beast_->body_limit(boost::none);
  headDone_ = complete_ = hasBody_ = keepAlive_ = expectsContinue_ = false;
  refusal_ = Refusal::kNone;
  bodyBytes_ = 0;
  startLineSeen_ = headScanned_ = afterCr_ = afterLf_ = false;
  scanned_ = lineLength_ = 0;
}

// start must run again before any parsing; it then allocates a new Beast.
void RequestParser::releaseStorage() { beast_.reset(); }

void RequestParser::refuse(Refusal refusal) {
  // Keeps the first reason, so a later failure cannot change the reply.
  if (refusal_ == Refusal::kNone) refusal_ = refusal;
}

// Beast would join folded lines, and sees some bare line feeds only in a head read whole;
// refusing both as they arrive keeps every reader of the head in agreement (RFC 9112
// sections 2.2 and 5.2). Stops at the empty line that ends the head.
bool RequestParser::scanHead(std::string_view data) {
  // scanned_ and the flags outlive the call, so bytes offered again are not scanned twice,
  // wherever the reads were split.
  while (scanned_ < data.size() && !headScanned_) {
    const char* from = data.data() + scanned_;
    std::size_t left = data.size() - scanned_;
    const void* found = std::memchr(from, '\n', left);
    std::size_t run =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - from) : left;
    if (run > 0) {
      // Blank space at the start of a line after the first would be a folded continuation.
      if (afterLf_ && (from[0] == ' ' || from[0] == '\t')) return false;
      afterLf_ = false;
      afterCr_ = from[run - 1] == '\r';
      lineLength_ += run;
      scanned_ += run;
    }
    if (!found) break;
    // With an empty run, afterCr_ still holds the answer from the previous call, where the read
    // may have ended between "\r" and "\n".
    if (!afterCr_) return false;
    // lineLength_ counts the "\r" too. "GET / HTTP/1.1\r\n\r\n" ends at its second line feed, with
    // scanned_ at 18.
    headScanned_ = lineLength_ == 1;  // a line of "\r" alone ends the head
    lineLength_ = 0;
    afterLf_ = true;
    afterCr_ = false;
    ++scanned_;
  }
  return true;
}

std::size_t RequestParser::parseHead(std::string_view data) {
  // headDone_ is set only by a head that passed every check, so body bytes cannot be taken for a
  // second head.
  if (headDone_ || refusal_ != Refusal::kNone) return 0;
  std::size_t skipped = 0;
  if (!startLineSeen_) {
    // RFC 9112 section 2.2: empty lines before a request line are ignored.
    while (data.substr(skipped, 2) == "\r\n") skipped += 2;
    // The skipped bytes are reported as used, so the next call's data starts where this view does
    // and scanned_ stays a valid offset.
    data.remove_prefix(skipped);
    if (data == "\r") return skipped;  // perhaps one more empty line
    // From here on an empty line ends the head instead of being skipped.
    if (!data.empty()) startLineSeen_ = true;
  }
  if (!scanHead(data)) {
    refuse(Refusal::kBadRequest);
    return skipped;
  }
  // Beast sees the head only once it is whole: its verdict on a partial head can depend on
  // where the reads happened to split it.
  if (!headScanned_) {
    // An unfinished head past the limit is refused at once instead of waiting for more. A whole
    // one is measured by Beast, as data may hold body bytes as well.
    if (data.size() > maxHeaderBytes_) refuse(Refusal::kHeaderTooLarge);
    return skipped;
  }
  error_code ec;
  // Passes the head alone; bytes after it stay unused for parseBody.
  std::size_t used = beast_->put(boost::asio::const_buffer(data.data(), scanned_), ec);
  if (ec == beast::http::error::header_limit) {
    refuse(Refusal::kHeaderTooLarge);
  } else if (ec || !beast_->is_header_done()) {
    refuse(Refusal::kBadRequest);
  } else {
    checkHead();
  }
  return skipped + used;
}

void RequestParser::checkHead() {
  Beast& p = *beast_;
  Request& request = *request_;
  // Beast gives the version as one number: 11 is 1 and 1.
  request.versionMajor = p.version / 10;
  request.versionMinor = p.version % 10;
  if (request.versionMajor != 1) return refuse(Refusal::kBadRequest);
  if (!splitTarget(request.method, request.target, request)) return refuse(Refusal::kBadRequest);
  if (p.hostLines > 1) return refuse(Refusal::kBadRequest);
  // Only a lone "chunked" is a framing every reader agrees on (RFC 9112 section 6.3).
  if (p.transferEncodingLines > 0 &&
      (p.transferEncodingLines > 1 || !p.chunkedOnly || p.contentLengthLines > 0 ||
       p.version < 11 || !beast_->chunked())) {
    return refuse(Refusal::kBadRequest);
  }
  if (p.hostLines == 0 && p.version >= 11 && request.method != "CONNECT") {
    // HTTP/1.0 requests and CONNECT may go without Host.
    return refuse(Refusal::kMissingHost);
  }
  if (p.hostLines == 1 && !isValidHostValue(p.hostValue)) return refuse(Refusal::kMalformedHost);
  // A host named by the target wins over the header; both "/path" and "*" leave it empty, so the
  // header fills it.
  if (request.host.empty() && p.hostLines == 1) request.host = p.hostValue;
  // Set after the last check, so a refused head never opens parseBody.
  headDone_ = true;
  keepAlive_ = beast_->keep_alive();
  expectsContinue_ = p.expectsContinue && p.version >= 11;
  // "Content-Length: 0" counts as no body.
  hasBody_ = beast_->chunked() || beast_->content_length().value_or(0) > 0;
  complete_ = beast_->is_done();
  // The head is settled, so one put may now run through as many pieces of the body as the data
  // holds.
  beast_->eager(true);
}

std::size_t RequestParser::parseBody(std::string_view data) {
  if (!headDone_ || complete_ || refusal_ != Refusal::kNone) return 0;
  error_code ec;
  std::size_t used = beast_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  // Copied before ec is looked at, so the count is right even when the body fails midway.
  bodyBytes_ = beast_->bodyBytes;
  // Not a failure: the data ended inside a piece, and the unused bytes come back with more.
  if (ec == beast::http::error::need_more) return used;
  if (ec) {
    refuse(Refusal::kBadRequest);
    return used;
  }
  complete_ = beast_->is_done();
  return used;
}

}  // namespace vesnaro::http
