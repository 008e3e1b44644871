// The contract between the HTTP server and the code that answers requests: Request,
// ResponseWriter and Handler. Each connection runs on one single-threaded event loop, and its
// handlers' coroutines run there; handlers of other connections may run at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../context.hpp"
#include "../error.hpp"
#include "headers.hpp"

namespace vesnaro::http {

template <class T>
using Task = boost::asio::awaitable<T>;

struct Request {
  std::string method;
  std::string target;    // as on the request line
  std::string host;      // absolute-form target's authority, else the Host field; may be empty
  std::string path;      // percent-decoded, without the query
  std::string rawQuery;  // after '?', undecoded
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;  // every line but Host, in order
  // Done when the client goes away or a write to it fails. Seeing the client go takes a socket
  // read, started by the first look (isDone, err, onDone, wait, waitFor): a request nobody
  // looks at never pays for it, and the first look costs a post to the connection's loop and
  // a read there.
  Context context;
};

// Implemented by writers that can push buffered output to the client on demand.
class Flusher {
 public:
  virtual ~Flusher() = default;
  // Sends the response head (if not sent yet) and what is buffered, as one chunk when chunked.
  // Failures surface as the request's cancellation or the next write's error.
  virtual Task<void> flush() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Fields to send; changes after the head has gone out have no effect.
  virtual Headers& header() = 0;
  // Fixes the status (the first call wins). Without it the first write means 200.
  virtual void writeStatus(int code) = 0;
  // Appends body bytes; for HEAD they are counted and dropped.
  virtual Task<Status> write(std::string_view bytes) = 0;
  // Sends length bytes of fd starting at offset without copying them through user space
  // where the transport allows. fd stays owned by the caller.
  virtual Task<Status> writeFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // The flushing capability, or nullptr when this writer has none.
  virtual Flusher* flusher() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers the request or hands it on unchanged; never both. An implementation that is not a
  // coroutine itself may return the task of the code that answers (next_->serve(...),
  // writeError(...)) instead of awaiting it, which saves a frame; that task runs after serve has
  // returned, so every argument it takes must outlive it. writer, request and string literals
  // do; a std::string built on the spot would dangle.
  virtual Task<void> serve(ResponseWriter& writer, Request& request) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace vesnaro::http
