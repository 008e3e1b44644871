#include "src/gate.hpp"

#include "lib/http/error_response.hpp"

namespace vesnaro::launcher {

namespace {

// Any web page the player visits can aim requests at the port; a matching Host defeats DNS
// rebinding and a matching Origin keeps other pages' scripts out.
class LocalHandler final : public http::Handler {
 public:
  LocalHandler(std::string serviceAddress, http::HandlerPtr next)
      : address_(std::move(serviceAddress)),
        origin_("http://" + address_),
        next_(std::move(next)) {}

  // Not a coroutine itself (the rule in handler.hpp), so an admitted request costs no frame here.
  http::Task<void> serve(http::ResponseWriter& writer, http::Request& request) override {
    if (!isLocal(request)) return http::writeError(writer, 403, "Local origin required");
    return next_->serve(writer, request);
  }

 private:
  bool isLocal(const http::Request& request) const {
    if (request.host != address_) return false;
    const std::string* origin = request.headers.find("Origin");  // later lines never count
    return origin == nullptr || origin->empty() || *origin == origin_;
  }

  std::string address_;    // "127.0.0.1:PORT", fixed
  std::string origin_;     // "http://" + address_, no trailing slash
  http::HandlerPtr next_;  // never null
};

}  // namespace

http::HandlerPtr localHandler(std::string serviceAddress, http::HandlerPtr next) {
  return std::make_shared<LocalHandler>(std::move(serviceAddress), std::move(next));
}

}  // namespace vesnaro::launcher
