#include "src/content_types.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "lib/mime/registry.hpp"

namespace vesnaro::launcher {
namespace {

TEST(InstallContentTypes, RegistersTheLaunchersTable) {
  ASSERT_TRUE(installContentTypes());
  const std::pair<const char*, const char*> kExpected[] = {
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".svg", "image/svg+xml"},
  };
  for (const auto& [extension, type] : kExpected) {
    EXPECT_EQ(mime::typeByExtension(extension), type) << extension;
  }
}

}  // namespace
}  // namespace vesnaro::launcher
