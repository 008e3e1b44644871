#include "src/content_types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "lib/mime/registry.hpp"

namespace vesnaro::launcher {
namespace {

// What installing the table changes: its entries win over the built-ins, a text type gains its
// charset, and a type the built-ins lack becomes known.
TEST(InstallContentTypes, OverridesBuiltInsAndGivesTextItsCharset) {
  mime::setSystemListPaths({});  // the machine's type lists must not change the answers
  ASSERT_EQ(mime::typeByExtension(".js"), "text/javascript; charset=utf-8");  // built in
  ASSERT_EQ(mime::typeByExtension(".mp4"), std::nullopt);
  ASSERT_TRUE(installContentTypes());
  const std::pair<const char*, const char*> kExpected[] = {
      {".js", "application/javascript"},
      {".css", "text/css; charset=utf-8"},
      {".mp4", "video/mp4"},
  };
  for (const auto& [extension, type] : kExpected) {
    EXPECT_EQ(mime::typeByExtension(extension), type) << extension;
  }
}

}  // namespace
}  // namespace vesnaro::launcher
