// Content sniffing: the answer is always one of the known types, depends on the first 512
// bytes alone (the rest is poisoned, so a read past them is an ASan report), and agrees with
// the binary-byte rule that ends the decision.
#include "lib/mime/sniff.hpp"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"

namespace {

using vesnaro::fuzz::fail;
using vesnaro::mime::kSniffLength;
using vesnaro::mime::sniffContentType;

constexpr std::string_view kKnownTypes[] = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
    "application/octet-stream",
};

bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

void checkBinaryRule(std::string_view head, std::string_view type) {
  bool binary = std::any_of(head.begin(), head.end(), [](char c) { return isBinaryByte(c); });
  if (type == "application/octet-stream" && !binary) {
    fail("octet-stream for data without a binary byte", head);
  }
  bool utf8Bom = head.starts_with("\xEF\xBB\xBF");
  if (type == "text/plain; charset=utf-8" && binary && !utf8Bom) {
    fail("plain text for data with a binary byte", head);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so ASan sees reads past the end, with everything past the sniff
  // length poisoned.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::size_t head = std::min(size, kSniffLength);
  ASAN_POISON_MEMORY_REGION(copy.get() + head, size - head);
  std::string_view type = sniffContentType(std::string_view(copy.get(), size));
  ASAN_UNPOISON_MEMORY_REGION(copy.get() + head, size - head);

  if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type) == std::end(kKnownTypes)) {
    fail("unknown type", type);
  }
  std::string_view prefix(copy.get(), head);
  if (sniffContentType(prefix) != type) fail("answer depends on bytes past the sniff length");
  checkBinaryRule(prefix, type);
  return 0;
}
