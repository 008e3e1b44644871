// RequestParser: incremental, strict HTTP/1.1 request parsing into a Request, refusing
// anything whose framing or host could be read two ways. Usable on any byte split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "handler.hpp"

namespace vesnaro::http {

// Why the server answers a request itself instead of handing it on.
enum class Refusal {
  kNone,
  kBadRequest,      // 400, plain
  kMissingHost,     // 400 "missing required Host header"
  kMalformedHost,   // 400 "malformed Host header"
  kHeaderTooLarge,  // 431, plain
};

// The complete reply the server sends for a refusal, ending with the connection's close.
std::string_view refusalReply(Refusal refusal);

// Decodes %XX escapes; false on a truncated or non-hex escape.
bool percentDecode(std::string_view in, std::string& out);
// Letters, digits and "!$%&'()*+,-.:;=[]_~" only; empty is allowed.
bool isValidHostValue(std::string_view host);
// Fills host (absolute form only), path and rawQuery from a request target; false when the
// target has none of the forms a server accepts (RFC 9112 section 3.2).
bool splitTarget(std::string_view method, std::string_view target, Request& request);

class RequestParser {
 public:
  explicit RequestParser(std::size_t maxHeaderBytes);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Begins a new message; its head is written into request, which must outlive parseHead().
  void start(Request& request);
  // Frees what the parser keeps between messages, until the next start().
  void releaseStorage();

  // Consumes the head once all of it is in data (until then only empty lines before it; call
  // again with the bytes left and more). Sets headDone() or refusal().
  std::size_t parseHead(std::string_view data);
  // Consumes and discards body bytes; sets complete() at the end of the body.
  std::size_t parseBody(std::string_view data);

  bool headDone() const { return headDone_; }
  bool complete() const { return complete_; }
  Refusal refusal() const { return refusal_; }
  // Whether a body follows the head (Content-Length > 0 or chunked).
  bool hasBody() const { return hasBody_; }
  std::uint64_t bodyBytesRead() const { return bodyBytes_; }
  // Per the request's version and Connection field (RFC 9112 section 9.3).
  bool wantsKeepAlive() const { return keepAlive_; }
  bool expectsContinue() const { return expectsContinue_; }

 private:
  struct Beast;
  bool scanHead(std::string_view data);
  void checkHead();
  void refuse(Refusal refusal);

  std::unique_ptr<Beast> beast_;  // the Beast parser of the current message
  std::size_t maxHeaderBytes_;
  Request* request_ = nullptr;
  bool headDone_ = false;
  bool complete_ = false;
  bool hasBody_ = false;
  bool keepAlive_ = false;
  bool expectsContinue_ = false;
  // The head's bytes checked so far, counted from its first byte.
  bool startLineSeen_ = false;
  bool headScanned_ = false;  // the empty line that ends the head has been seen
  bool afterCr_ = false;
  bool afterLf_ = false;
  std::size_t scanned_ = 0;
  std::size_t lineLength_ = 0;
  Refusal refusal_ = Refusal::kNone;
  std::uint64_t bodyBytes_ = 0;
};

}  // namespace vesnaro::http
