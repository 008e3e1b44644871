/*
 * Sets the header fields before the single body write, since a field changed once the head is out
 * has no effect; notFound reuses writeError with fixed arguments.
 */
#include "error_response.hpp"

#include <string>

namespace vesnaro::http {

Task<void> writeError(ResponseWriter& writer, int status, std::string_view message) {
  Headers& header = writer.header();
  header.remove("Content-Length");
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  writer.writeStatus(status);
  std::string body(message);
  body += '\n';
  (void)co_await writer.write(body);
}

Task<void> notFound(ResponseWriter& writer) {
  co_await writeError(writer, 404, "404 page not found");
}

}  // namespace vesnaro::http
