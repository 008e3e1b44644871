// ServerWriter: the server's ResponseWriter. It buffers small bodies so they go out with the
// head and a Content-Length, frames the rest by the request's version, and sends through a
// SocketOutput.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../error.hpp"
#include "handler.hpp"
#include "headers.hpp"
#include "socket_output.hpp"

namespace vesnaro::http {

// What the writer asks of the connection it answers on.
class WriterHost {
 public:
  // True once the server has begun to close: the response in progress is the connection's last.
  virtual bool isClosing() const = 0;
  // A send failed: the request's context is done, so a handler that waits learns of it.
  virtual void cancelRequest() = 0;

 protected:
  ~WriterHost() = default;
};

class ServerWriter final : public ResponseWriter, public Flusher {
 public:
  // Sends through output for host from now on.
  void attach(SocketOutput output, WriterHost& host) {
    output_ = output;
    host_ = &host;
  }
  // Resets for the next response; mustClose ends the connection after it.
  void begin(const Request& request, bool mustClose);

  Headers& header() override { return header_; }
  void writeStatus(int code) override;
  Task<Status> write(std::string_view bytes) override;
  Task<Status> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  Flusher* flusher() override { return this; }
  Task<void> flush() override;

  // Completes the response once the handler has returned: true when it is complete, false when
  // the socket filled and finishRest must be awaited to send the rest.
  bool finishNow();
  Task<void> finishRest();
  // Whether the connection must end after this response.
  bool closesConnection() const { return closeAfter_ || failed_.has_value(); }
  // Gives back the head and body buffers while nothing waits in them, and the fields once the
  // head is committed, for a handler that waits.
  void releaseIdleBuffers();

 private:
  enum class Framing : std::uint8_t { kNone, kLength, kChunked, kUntilClose };
  struct EmitOptions {
    bool chunkEnds = false;  // a CRLF closes the chunk after the data
  };
  // One gather write; pieces from first on, count of them, are what the socket has not taken.
  struct PendingSend {
    std::array<iovec, 4> pieces{};
    int first = 0;
    int count = 0;
  };

  std::optional<Error> checkBodyWrite(std::uint64_t size);
  void readDeclaredLength();
  void commitPendingHead(bool handlerDone);
  void commitHead(bool handlerDone);
  // hasConnection and asksClose: what the handler's Connection field holds.
  void appendHead(bool hasConnection, bool asksClose);
  Task<Status> sendHeadOnceOverBuffer();
  void appendChunkHeader(std::uint64_t size);
  // The staged bytes (head, framing), then data and more, then a chunk's end: one gather write,
  // valid while none of them changes.
  PendingSend gather(std::string_view data, std::string_view more, EmitOptions options) const;
  // Sends of send what the socket takes now: the outcome, or nullopt when it filled, with the
  // rest left in send for emitRest. Most sends never wait, and these are the writer's
  // per-request path, so only a full socket costs a coroutine.
  std::optional<Status> emitNow(PendingSend& send);
  Task<Status> emitRest(PendingSend& send);
  Status emitted(Status sent);
  std::string_view lastChunk() const;
  void endResponse();
  std::uint64_t sendWithSmallFile(int fd, std::uint64_t offset, std::uint64_t length);
  void fail(Error error);

  SocketOutput output_;
  WriterHost* host_ = nullptr;  // attached before every request
  Headers header_;
  std::string staged_;  // head and framing bytes not yet sent
  std::string body_;    // buffered body, at most kBufferSize unless sent
  std::optional<Error> failed_;
  // The handler's Content-Length: read afresh before the head is committed, fixed after.
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;  // body bytes accepted from the handler
  // Narrow, so the writer a session stream holds for as long as it is open stays as small.
  std::uint16_t status_ = 0;  // 0 until set (100-999) or implied
  std::uint8_t minorVersion_ = 1;
  Framing framing_ = Framing::kNone;
  bool isHead_ = false;
  bool wantsKeepAlive10_ = false;  // HTTP/1.0 request asking to keep the connection
  bool headCommitted_ = false;
  bool closeAfter_ = false;
};

}  // namespace vesnaro::http
