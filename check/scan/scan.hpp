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
  // References of one text that share a group (from 1) are alternatives the browser chooses
  // among: a font's src list, a srcset, image-set(), the sources of a picture, video or audio.
  // 0: the reference stands alone.
  std::size_t group = 0;
  std::string format;  // a font alternative's format(), lower case; empty when none is given
};

using References = std::vector<ScannedReference>;

inline ScannedReference makeReference(std::size_t offset, std::string target, Expect expect,
                                      std::size_t group = 0) {
  ScannedReference reference;
  reference.offset = offset;
  reference.target = std::move(target);
  reference.expect = expect;
  reference.group = group;
  return reference;
}

// The text of an inline <script type="importmap"> and where it starts in the page.
struct InlineText {
  std::size_t offset = 0;
  std::string_view text;
};

struct PageScan {
  References references;
  std::vector<InlineText> importMaps;  // in the order they come
};

// The loading attributes of index.html (script, link, img, source, media, frames, objects, and
// the style attribute) and its inline scripts and style blocks, in the order they come.
References scanHtml(std::string_view text);
// The same, and the page's import maps.
PageScan scanPage(std::string_view text);
// url(...), @import, and the strings of image-set().
References scanCss(std::string_view text);
// Static import and export-from, import('x'), new URL('x', import.meta.url), fetch('x').
References scanJs(std::string_view text);
// Every string value (never a key), at any depth.
References scanJson(std::string_view text);

struct JsonString {
  std::string value;    // escapes decoded
  std::size_t end = 0;  // just past the closing quote, or where the string broke off
  bool isClosed = false;
};
// A JSON string from its opening quote at text[at]; a raw line break ends one never closed.
JsonString readJsonString(std::string_view text, std::size_t at);

// Whether a media type's essence (lower case) is one of JavaScript's.
bool isJavaScriptEssence(std::string_view essence);

}  // namespace vesnaro::check
