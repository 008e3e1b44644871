// NextHandler: the handler behind a gate or stream in tests; it records each call and
// answers 200 "next".
#pragma once

#include "lib/http/handler.hpp"

namespace vesnaro::testing {

class NextHandler final : public http::Handler {
 public:
  http::Task<void> serve(http::ResponseWriter& writer, http::Request& request) override {
    ++calls;
    lastRequest = &request;
    (void)co_await writer.write("next");
  }
  int calls = 0;
  const http::Request* lastRequest = nullptr;  // the very object handed on
};

}  // namespace vesnaro::testing
