#include "src/gate.hpp"

#include <gtest/gtest.h>

#include "tests/src/chain_stub.hpp"
#include "tests/support/recording_writer.hpp"

namespace vesnaro::launcher {
namespace {

using testing::NextHandler;
using testing::RecordingWriter;

struct GateCase {
  const char* name;
  const char* host;
  // A vector of pairs, not a map, so that a row can give Origin twice in a chosen order.
  std::vector<std::pair<const char*, const char*>> fields;
  bool passes;
};

const GateCase kGateCases[] = {
    {"service_address_no_origin", "127.0.0.1:18760", {}, true},
    {"own_origin", "127.0.0.1:18760", {{"Origin", "http://127.0.0.1:18760"}}, true},
    {"lower_case_field_name", "127.0.0.1:18760", {{"origin", "http://127.0.0.1:18760"}}, true},
    {"empty_origin_is_absent", "127.0.0.1:18760", {{"Origin", ""}}, true},
    {"first_origin_decides_pass",
     "127.0.0.1:18760",
     {{"Origin", "http://127.0.0.1:18760"}, {"Origin", "http://evil.example"}},
     true},
    {"first_origin_decides_refuse",
     "127.0.0.1:18760",
     {{"Origin", "http://evil.example"}, {"Origin", "http://127.0.0.1:18760"}},
     false},
    {"localhost_host", "localhost:18760", {}, false},
    {"no_port", "127.0.0.1", {}, false},
    {"port_80", "127.0.0.1:80", {}, false},
    {"leading_zero_port", "127.0.0.1:018760", {}, false},
    {"other_port_of_range", "127.0.0.1:18761", {}, false},
    {"empty_host", "", {}, false},
    {"host_with_trailing_dot", "127.0.0.1.:18760", {}, false},
    {"null_origin", "127.0.0.1:18760", {{"Origin", "null"}}, false},
    {"origin_trailing_slash", "127.0.0.1:18760", {{"Origin", "http://127.0.0.1:18760/"}}, false},
    {"https_origin", "127.0.0.1:18760", {{"Origin", "https://127.0.0.1:18760"}}, false},
    {"localhost_origin", "127.0.0.1:18760", {{"Origin", "http://localhost:18760"}}, false},
    {"upper_case_scheme", "127.0.0.1:18760", {{"Origin", "HTTP://127.0.0.1:18760"}}, false},
    {"foreign_host_with_own_origin",
     "localhost:18760",
     {{"Origin", "http://127.0.0.1:18760"}},
     false},
};

class GateRules : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateRules, HostAndFirstOriginDecide) {
  const GateCase& c = GetParam();
  auto next = std::make_shared<NextHandler>();
  auto gate = localHandler("127.0.0.1:18760", next);
  http::Request request;
  request.method = "POST";  // the gate never looks at method or path
  request.path = "/__vesnaro/session";
  request.host = c.host;
  for (const auto& [name, value] : c.fields) request.headers.add(name, value);
  RecordingWriter writer;
  testing::runTask(gate->serve(writer, request));

  if (c.passes) {
    EXPECT_EQ(next->calls, 1);
    // Compares addresses: the next handler has to receive this very request object, not a copy.
    EXPECT_EQ(next->lastRequest, &request);
    EXPECT_EQ(writer.body(), "next");
    EXPECT_TRUE(writer.sentHeaders().empty());  // the gate adds nothing on the way through
  } else {
    // The 403 alone would not show that the next handler was left out, so the call count is
    // checked too.
    EXPECT_EQ(next->calls, 0);
    EXPECT_EQ(writer.status(), 403);
    EXPECT_EQ(writer.body(), "Local origin required\n");
    EXPECT_EQ(writer.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(writer.sentHeaders().get("X-Content-Type-Options"), "nosniff");
  }
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, GateRules, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::launcher
