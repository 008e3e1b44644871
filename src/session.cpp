#include "src/session.hpp"

#include <array>

#include "lib/async_wait.hpp"
#include "lib/http/error_response.hpp"

namespace vesnaro::launcher {

namespace {

class SessionHandler final : public http::Handler {
 public:
  SessionHandler(http::HandlerPtr next, Context service, std::chrono::nanoseconds period)
      : next_(std::move(next)), service_(std::move(service)), period_(period) {}

  // Not a coroutine itself (the rule in handler.hpp): each request goes straight to the
  // coroutine that answers it.
  http::Task<void> serve(http::ResponseWriter& writer, http::Request& request) override {
    if (request.path != kSessionPath) return next_->serve(writer, request);
    return streamSession(writer, request);
  }

 private:
  // Ends on the service context, the request's own end, or a failed write; the ticker goes
  // with the frame on every way out.
  http::Task<void> streamSession(http::ResponseWriter& writer, http::Request& request) {
    if (request.method != "GET") {
      writer.writeStatus(405);
      co_return;
    }
    http::Flusher* flusher = writer.flusher();
    if (flusher == nullptr) {
      co_await http::writeError(writer, 500, "Streaming unavailable");
      co_return;
    }
    writer.header().set("Content-Type", "text/event-stream");
    writer.header().set("Cache-Control", "no-store");
    if (!co_await writer.write(kReadyEvent)) co_return;
    co_await flusher->flush();
    // Named, so each wait takes it through a span and a held stream keeps one frame less.
    const std::array endings{service_, request.context};
    Ticker ticker(std::chrono::duration_cast<Context::Clock::duration>(period_));
    while (true) {
      auto ended = co_await ticker.waitOf(endings);
      if (ended) break;
      if (!co_await writer.write(kHeartbeat)) break;
      co_await flusher->flush();
    }
  }

  http::HandlerPtr next_;            // never null
  Context service_;                  // cancelled when shutdown begins
  std::chrono::nanoseconds period_;  // > 0
};

}  // namespace

http::HandlerPtr sessionHandler(http::HandlerPtr next, Context service,
                                std::chrono::nanoseconds period) {
  return std::make_shared<SessionHandler>(std::move(next), std::move(service), period);
}

}  // namespace vesnaro::launcher
