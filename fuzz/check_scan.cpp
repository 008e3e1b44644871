// The author's check's reference scanners over any bytes: every reference and import map lies
// inside the text, a line break in front moves every reference by exactly one byte and changes
// nothing else, and the same text inside a comment yields nothing.
// Input: one byte choosing the scanner (HTML, CSS, JavaScript, JSON), then the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "check/scan/scan.hpp"
#include "fuzz/support.hpp"

namespace {

using vesnaro::fuzz::fail;
using namespace vesnaro::check;

struct Scanner {
  References (*scan)(std::string_view);
  std::string_view commentOpen;  // empty: the language has no comments
  std::string_view commentClose;
};

constexpr Scanner kScanners[] = {
    {&scanHtml, "<!--", "-->"},
    {&scanCss, "/*", "*/"},
    {&scanJs, "/*", "*/"},
    {&scanJson, "", ""},
};

bool sameButShifted(const References& plain, const References& shifted) {
  if (plain.size() != shifted.size()) return false;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const ScannedReference& a = plain[i];
    const ScannedReference& b = shifted[i];
    if (b.offset != a.offset + 1 || b.target != a.target || b.expect != a.expect ||
        b.kind != a.kind || b.isFromDocument != a.isFromDocument || b.group != a.group ||
        b.format != a.format) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const Scanner& scanner = kScanners[data[0] % std::size(kScanners)];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  References found = scanner.scan(text);
  for (const ScannedReference& reference : found) {
    if (reference.offset >= text.size()) fail("reference outside the text", text);
  }
  if (!sameButShifted(found, scanner.scan("\n" + text))) {
    fail("a leading line break changed what was found", text);
  }
  if (scanner.scan == &scanHtml) {
    PageScan page = scanPage(text);
    for (const InlineText& map : page.importMaps) {
      if (map.offset + map.text.size() > text.size() ||
          text.substr(map.offset, map.text.size()) != map.text) {
        fail("an import map's text is not where it says", text);
      }
    }
  }
  bool canWrap =
      !scanner.commentOpen.empty() && text.find(scanner.commentClose) == std::string::npos;
  if (canWrap) {
    std::string wrapped =
        std::string(scanner.commentOpen) + text + std::string(scanner.commentClose);
    if (!scanner.scan(wrapped).empty()) fail("a reference was found inside a comment", text);
  }
  return 0;
}
