// HTML: the loading attributes of each start tag, the style attribute, and the text of inline
// scripts and style blocks handed to their own scanners. Everything here resolves against the
// page itself.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/scan/scan.hpp"
#include "lib/text.hpp"

namespace vesnaro::check {

namespace {

// offset is where the value begins in the page, at its opening quote if it has one; it stays 0 for
// an attribute without a value.
struct Attribute {
  std::string name;   // lower case
  std::string value;  // character references decoded
  std::size_t offset = 0;
};

// Both names are compared exactly with scanned names, which are lower case, so the rows have to be
// lower case too.
struct LoadingAttribute {
  std::string_view tag;
  std::string_view attribute;
};

// script's src and link's href are judged by the tag's own type and rel.
constexpr std::array<LoadingAttribute, 14> kLoadingAttributes = {{
    {"img", "src"},
    {"img", "srcset"},
    {"source", "src"},
    {"source", "srcset"},
    {"video", "src"},
    {"video", "poster"},
    {"audio", "src"},
    {"track", "src"},
    {"iframe", "src"},
    {"embed", "src"},
    {"object", "data"},
    {"input", "src"},
    {"image", "href"},
    {"use", "href"},
}};

// The rel keywords whose link loads what its href names.
constexpr std::array<std::string_view, 7> kLoadingRels = {
    "stylesheet", "modulepreload", "preload", "prefetch", "icon", "apple-touch-icon", "manifest",
};

// Elements whose text is not markup, up to their end tag.
constexpr std::array<std::string_view, 4> kRawTextTags = {"script", "style", "textarea", "title"};

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowerTrimmed(std::string_view text) {
  while (!text.empty() && isAsciiWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiWhitespace(text.back())) text.remove_suffix(1);
  return asciiLower(text);
}

// Splits at blanks and lowers the case: "Shortcut  ICON" gives "shortcut" and "icon", with no
// empty word for the double blank.
std::vector<std::string> keywords(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (!isAsciiWhitespace(c)) {
      current += asciiLower(c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string holds an unspecified value, so it is emptied before the next word.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
  for (const std::string& w : words) {
    if (w == word) return true;
  }
  return false;
}

// The names include their ";", so "&lt=1" in a query stays as written.
constexpr std::array<std::pair<std::string_view, char>, 5> kNamedReferences = {{
    {"amp;", '&'},
    {"lt;", '<'},
    {"gt;", '>'},
    {"quot;", '"'},
    {"apos;", '\''},
}};

// A numeric character reference after "&#", up to its ";"; nullopt leaves the "&" as it is.
std::optional<char32_t> readNumericReference(std::string_view text, std::size_t& at) {
  // at stands just past the "#" and moves only on success. "&#x2F;" is hexadecimal and gives 2 *
  // 16 + 15 = 47, a "/".
  bool isHex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
  std::size_t i = at + (isHex ? 1 : 0);
  char32_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] != ';'; ++i, ++digits) {
    int d = hexDigitValue(text[i]);
    // An eighth digit is refused, which keeps value within 28 bits and so free of overflow.
    if (d < 0 || (!isHex && d > 9) || digits == 7) return std::nullopt;
    value = value * (isHex ? 16 : 10) + static_cast<char32_t>(d);
  }
  // Refuses "&#;" and a number that the text ends before its ";".
  if (digits == 0 || i == text.size()) return std::nullopt;
  at = i + 1;
  return value;
}

// The common named references and the numeric ones; anything else stays as written.
std::string decodeReferences(std::string_view raw) {
  std::string out;
  for (std::size_t at = 0; at < raw.size();) {
    if (raw[at] != '&') {
      out += raw[at++];
      continue;
    }
    std::size_t next = at + 1;
    if (next < raw.size() && raw[next] == '#') {
      ++next;
      if (std::optional<char32_t> point = readNumericReference(raw, next)) {
        // U+FFFD stands in for a zero, which would otherwise put a NUL into the target.
        appendUtf8(out, *point == 0 ? 0xFFFD : *point);
        at = next;
        continue;
      }
    }
    // A failed numeric reference arrives here too; no name begins with "#", so its "&" is copied.
    // Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again.
    bool named = false;
    for (const auto& [name, c] : kNamedReferences) {
      if (raw.compare(at + 1, name.size(), name) == 0) {
        out += c;
        at += 1 + name.size();
        named = true;
        break;
      }
    }
    if (!named) out += raw[at++];
  }
  return out;
}

// Walks the page once with the cursor at_. run looks for the next "<" and step consumes what
// begins there; step has to move at_ forward, or run would find the same "<" for ever. References
// go into out_ as they are met, and groups_ numbers the alternatives across the whole page,
// embedded styles and scripts included. An instance serves one run, which moves the result out.
class HtmlScanner {
 public:
  explicit HtmlScanner(std::string_view text) : text_(text) {}

  PageScan run() {
    for (at_ = text_.find('<'); at_ != std::string_view::npos; at_ = text_.find('<', at_)) {
      step();
    }
    return std::move(out_);
  }

 private:
  void step() {
    if (text_.compare(at_, 4, "<!--") == 0) return skipPast("-->", at_ + 4);
    // A "<" that ends the text gets a NUL here and is then passed over as plain text.
    char next = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
    // endTag looks at the name without moving the cursor; the skipPast below does that.
    if (next == '/') endTag();
    if (next == '!' || next == '?' || next == '/') return skipPast(">", at_ + 1);
    // Without a letter after it, as in "a < b", the "<" is text.
    if (!isAsciiAlpha(next)) {
      ++at_;
      return;
    }
    startTag();
  }

  // With no end found the rest of the page is consumed, so an unclosed comment hides all that
  // follows it.
  void skipPast(std::string_view end, std::size_t from) {
    std::size_t found = text_.find(end, from);
    at_ = found == std::string_view::npos ? text_.size() : found + end.size();
  }

  void endTag() {
    std::string tag;
    for (std::size_t at = at_ + 2; at < text_.size() && isAsciiAlpha(text_[at]); ++at) {
      tag += asciiLower(text_[at]);
    }
    // Ends the open group; a source after "</video>" is no longer one of its alternatives.
    if (tag == openTag_) openGroup_ = 0;
  }

  void startTag() {
    std::string tag;
    for (++at_; at_ < text_.size() && !isAsciiWhitespace(text_[at_]) && text_[at_] != '/' &&
                text_[at_] != '>';
         ++at_) {
      tag += asciiLower(text_[at_]);
    }
    std::vector<Attribute> attributes = readAttributes();
    // The attributes come before the element's text, so a style attribute's references precede
    // those of the text inside.
    addLoadingAttributes(tag, attributes);
    // The text of these elements may hold "<" that starts no tag, so it is stepped over as a whole
    // instead of going back to run.
    for (std::string_view raw : kRawTextTags) {
      if (tag == raw) return rawText(tag, attributes);
    }
  }

  std::vector<Attribute> readAttributes() {
    std::vector<Attribute> out;
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '>') {
        ++at_;
        break;
      }
      // A "/" merely separates, which covers both "<img/src=a.png>" and the closing "/>".
      if (isAsciiWhitespace(c) || c == '/') {
        ++at_;
        continue;
      }
      out.push_back(readAttribute());
    }
    return out;
  }

  Attribute readAttribute() {
    Attribute attribute;
    // The first character belongs to the name whatever it is, so every call moves on.
    do {
      attribute.name += asciiLower(text_[at_++]);
    } while (at_ < text_.size() && !isAsciiWhitespace(text_[at_]) && text_[at_] != '/' &&
             text_[at_] != '>' && text_[at_] != '=');
    std::size_t equals = skipBlanks(at_);
    // Without a "=" the cursor stays right behind the name, and the next word is read as an
    // attribute of its own.
    if (equals >= text_.size() || text_[equals] != '=') return attribute;
    // Blanks may stand on both sides of the "=", as in "src = a.png".
    at_ = skipBlanks(equals + 1);
    attribute.offset = at_;
    attribute.value = decodeReferences(readValue());
    return attribute;
  }

  std::string_view readValue() {
    if (at_ >= text_.size()) return {};
    char quote = text_[at_];
    if (quote == '"' || quote == '\'') {
      std::size_t close = text_.find(quote, at_ + 1);
      // A quote that is never closed takes the rest of the page as its value.
      std::size_t end = close == std::string_view::npos ? text_.size() : close;
      std::string_view value = text_.substr(at_ + 1, end - at_ - 1);
      // Without a closing quote end + 1 lies past the text, and min brings the cursor back to its
      // end.
      at_ = std::min(end + 1, text_.size());
      return value;
    }
    // A bare value ends at a blank or ">", not at "/", so "src=img/a.png" is read whole.
    std::size_t begin = at_;
    while (at_ < text_.size() && !isAsciiWhitespace(text_[at_]) && text_[at_] != '>') ++at_;
    return text_.substr(begin, at_ - begin);
  }

  std::size_t skipBlanks(std::size_t at) const {
    while (at < text_.size() && isAsciiWhitespace(text_[at])) ++at;
    return at;
  }

  // The first attribute of a name wins, as in browsers, which drop a repeated one. The pointer
  // leads into the vector and is valid as long as that is unchanged.
  static const Attribute* find(const std::vector<Attribute>& attributes, std::string_view name) {
    for (const Attribute& a : attributes) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }

  void addLoadingAttributes(const std::string& tag, const std::vector<Attribute>& attributes) {
    for (const Attribute& a : attributes) {
      if (a.name == "style") appendEmbedded(scanCss(a.value), a.offset);
    }
    if (tag == "script" && isScriptType(attributes)) add(find(attributes, "src"), Expect::kScript);
    if (tag == "link") addLink(attributes);
    // Called once per tag, ahead of the loop, because it can number a new group: a call per
    // attribute would put an image's src and srcset into different ones.
    std::size_t group = alternativesGroup(tag, attributes);
    for (const LoadingAttribute& loading : kLoadingAttributes) {
      if (tag != loading.tag) continue;
      const Attribute* a = find(attributes, loading.attribute);
      // A video's poster loads in addition to the video, so it stays out of the group.
      bool isSource = loading.attribute == "src" || loading.attribute == "srcset";
      if (a != nullptr && loading.attribute == "srcset") {
        addSourceSet(*a, group);
      } else {
        add(a, Expect::kAnything, isSource ? group : 0);
      }
    }
  }

  // A picture's sources and image, a video's or audio's own src and sources, an image's src and
  // srcset: the browser loads one of them.
  std::size_t alternativesGroup(const std::string& tag, const std::vector<Attribute>& attributes) {
    // The tag becomes the open one, replacing any that was open. A picture loads nothing by
    // itself, so its own result is 0, while a video or audio may carry a src that belongs with its
    // sources.
    if (tag == "picture" || tag == "video" || tag == "audio") {
      openTag_ = tag;
      openGroup_ = ++groups_;
      return tag == "picture" ? 0 : openGroup_;
    }
    bool isInPicture = openGroup_ != 0 && openTag_ == "picture";
    if (tag == "source" && openGroup_ != 0) return openGroup_;
    // An image inside a video or audio is not one of the media alternatives, so only an open
    // picture takes it in.
    if (tag == "img" && isInPicture) return openGroup_;
    bool isImageOrSource = tag == "img" || tag == "source";
    // "<img src=a.png srcset='b.png 2x'>" gets a new group holding both files. A plain image gets
    // 0, so its file has no alternative.
    return isImageOrSource && find(attributes, "srcset") != nullptr ? ++groups_ : 0;
  }

  static bool isScriptType(const std::vector<Attribute>& attributes) {
    const Attribute* type = find(attributes, "type");
    if (type == nullptr) return true;
    std::string value = lowerTrimmed(type->value);
    // Other types, such as "application/json", mark a data block, which a browser does not run:
    // neither its src nor its text is scanned.
    return value.empty() || value == "module" || isJavaScriptEssence(value);
  }

  void addLink(const std::vector<Attribute>& attributes) {
    const Attribute* rel = find(attributes, "rel");
    if (rel == nullptr) return;
    std::vector<std::string> rels = keywords(rel->value);
    bool loads = false;
    for (std::string_view r : kLoadingRels) loads = loads || contains(rels, r);
    if (!loads) return;
    const Attribute* as = find(attributes, "as");
    // The as value counts for a preload alone; one with "font", for instance, stays at kAnything.
    std::string destination = as != nullptr ? lowerTrimmed(as->value) : "";
    Expect expect = Expect::kAnything;
    if (contains(rels, "stylesheet") || (contains(rels, "preload") && destination == "style")) {
      expect = Expect::kStyle;
    } else if (contains(rels, "modulepreload") ||
               (contains(rels, "preload") && destination == "script")) {
      expect = Expect::kScript;
    }
    add(find(attributes, "href"), expect);
  }

  // "a.png 1x, b.png 2x": each candidate's URL, up to its descriptors.
  void addSourceSet(const Attribute& attribute, std::size_t group) {
    // In "a.png 1x, b.png 2x" the first round takes "a.png", finds the comma behind "1x" and
    // leaves " b.png 2x"; the second finds no comma and ends the loop. The candidates share the
    // attribute's offset.
    std::string_view rest = attribute.value;
    while (!rest.empty()) {
      std::size_t begin = 0;
      while (begin < rest.size() && (isAsciiWhitespace(rest[begin]) || rest[begin] == ',')) ++begin;
      std::size_t end = begin;
      while (end < rest.size() && !isAsciiWhitespace(rest[end])) ++end;
      // A URL ends at a blank, not at a comma, because it may contain commas, as data: URLs do.
      std::string_view url = rest.substr(begin, end - begin);
      bool endsCandidate = url.ends_with(',');
      while (url.ends_with(',')) url.remove_suffix(1);
      if (!url.empty()) addText(std::string(url), attribute.offset, Expect::kAnything, group);
      // In "a.png, b.png" the comma was read as part of the first URL, so the next candidate
      // begins at end; looking for another comma would skip "b.png".
      std::size_t comma = endsCandidate ? end : rest.find(',', end);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma);
      if (!rest.empty() && !endsCandidate) rest.remove_prefix(1);
    }
  }

  void rawText(const std::string& tag, const std::vector<Attribute>& attributes) {
    std::size_t begin = at_;
    std::size_t end = findEndTag(tag);
    std::string_view text = text_.substr(begin, end - begin);
    const Attribute* type = find(attributes, "type");
    if (tag == "script" && type != nullptr && lowerTrimmed(type->value) == "importmap") {
      // An import map is kept as text with its offset, so that notes about it can be placed in the
      // page.
      out_.importMaps.push_back(InlineText{begin, text});
    } else if (tag == "script" && isScriptType(attributes) && find(attributes, "src") == nullptr) {
      appendEmbedded(scanJs(text), begin);
    } else if (tag == "style") {
      appendEmbedded(scanCss(text), begin);
    }
    // The cursor stops on the end tag itself, which run then meets as the next "<".
    at_ = end;
  }

  std::size_t findEndTag(const std::string& tag) const {
    for (std::size_t at = text_.find("</", at_); at != std::string_view::npos;
         at = text_.find("</", at + 2)) {
      // Keeps the comparison below from reading past the text when the page breaks off inside an
      // end tag.
      bool matches = text_.size() - at - 2 >= tag.size();
      for (std::size_t i = 0; matches && i < tag.size(); ++i) {
        matches = asciiLower(text_[at + 2 + i]) == tag[i];
      }
      if (matches) return at;
    }
    // An element that is never closed runs to the end of the page.
    return text_.size();
  }

  void add(const Attribute* attribute, Expect expect, std::size_t group = 0) {
    // A null attribute is one the tag lacks, so callers can pass on what find returns.
    if (attribute != nullptr) addText(attribute->value, attribute->offset, expect, group);
  }

  // An empty value names the page itself, which is no reference to check.
  void addText(std::string target, std::size_t offset, Expect expect, std::size_t group = 0) {
    if (target.empty()) return;
    ScannedReference reference = makeReference(offset, std::move(target), expect, group);
    reference.isFromDocument = true;
    out_.references.push_back(std::move(reference));
  }

  // References of an embedded scanner, whose offsets count from base and whose groups from the
  // page's; all of them resolve against the page.
  void appendEmbedded(References more, std::size_t base) {
    // Read once before the loop, because groups_ grows inside it and would shift later references
    // further. With 3 groups so far, embedded groups 1, 1 and 2 become 4, 4 and 5, and groups_
    // ends at 5. A 0 means no group and is left alone.
    std::size_t groups = groups_;
    for (ScannedReference& reference : more) {
      reference.offset += base;
      reference.isFromDocument = true;
      if (reference.group != 0) {
        reference.group += groups;
        groups_ = std::max(groups_, reference.group);
      }
      out_.references.push_back(std::move(reference));
    }
  }

  std::string_view text_;
  // Index of the next character to read, text_.size() when done.
  std::size_t at_ = 0;
  PageScan out_;
  std::size_t groups_ = 0;     // groups numbered so far
  std::size_t openGroup_ = 0;  // the group of the picture, video or audio open, or 0
  std::string openTag_;        // which of them
};

}  // namespace

PageScan scanPage(std::string_view text) { return HtmlScanner(text).run(); }

// For callers that need no import maps, which are dropped here.
References scanHtml(std::string_view text) { return scanPage(text).references; }

}  // namespace vesnaro::check
