/*
 * Feeds a constant table of extension and media-type pairs, one by one, into the process-wide
 * registry. The run sequence does this before it builds the file handler.
 */
#include "src/content_types.hpp"

#include <array>
#include <string_view>

#include "lib/mime/registry.hpp"

namespace vesnaro::launcher {

namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 10> kContentTypes = {{
    {".js", "application/javascript"},
    {".mjs", "application/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".svg", "image/svg+xml"},
}};

}  // namespace

Status installContentTypes() {
  for (const ContentType& entry : kContentTypes) {
    // The first refusal ends the loop and goes to the caller; pairs added before it stay
    // registered.
    if (Status added = mime::addExtensionType(entry.extension, entry.type); !added) return added;
  }
  return {};
}

}  // namespace vesnaro::launcher
