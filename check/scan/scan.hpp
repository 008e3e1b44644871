// The reference scanners: each reads one kind of text (HTML, CSS, JavaScript, JSON) and lists
// the references a browser would follow, where they start and what they require. They never
// touch the file system, so any bytes at all are only text to them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesnaro::check {

// What the browser requires of the type the reference is answered with; the launcher always
// sends nosniff, so a script or a stylesheet of another type is refused.
enum class Expect { kAnything, kScript, kStyle, kJson };

enum class ReferenceKind {
  kUrl,              // resolved like any URL
  kModuleSpecifier,  // an import: a bare name resolves only through an import map
  kJsonValue,        // a string value; a reference only when it names a file or looks like a path
};

struct ScannedReference {
  std::size_t offset = 0;  // where the reference starts in the scanned text
  std::string target;      // escapes decoded, not yet resolved
  Expect expect = Expect::kAnything;
  ReferenceKind kind = ReferenceKind::kUrl;
  bool isFromDocument = false;  // resolved against the page (index.html), not the scanned file
};

using References = std::vector<ScannedReference>;

// The loading attributes of index.html (script, link, img, source, media, frames, objects, and
// the style attribute) and its inline scripts and style blocks, in the order they come.
References scanHtml(std::string_view text);
// url(...) and @import.
References scanCss(std::string_view text);
// Static import and export-from, import('x'), new URL('x', import.meta.url), fetch('x').
References scanJs(std::string_view text);
// Every string value (never a key), at any depth.
References scanJson(std::string_view text);

// Whether a media type's essence (lower case) is one of JavaScript's.
bool isJavaScriptEssence(std::string_view essence);

}  // namespace vesnaro::check
