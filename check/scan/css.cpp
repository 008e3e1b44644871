// CSS: url(...), @import and the strings of image-set(), outside comments and other strings;
// a font's src list and an image-set() are groups of alternatives.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/scan/scan.hpp"
#include "lib/text.hpp"

namespace vesnaro::check {

namespace {

bool isNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
         u == '_' || u >= 0x80;
}

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (asciiLower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// A CSS escape after its backslash: up to six hex digits and one blank, or the next character.
void appendEscape(std::string_view text, std::size_t& at, std::string& out) {
  if (hexDigitValue(text[at]) < 0) {
    out += text[at++];
    return;
  }
  char32_t point = 0;
  for (std::size_t n = 0; n < 6 && at < text.size() && hexDigitValue(text[at]) >= 0; ++n, ++at) {
    point = point * 16 + static_cast<char32_t>(hexDigitValue(text[at]));
  }
  if (at < text.size() && isAsciiWhitespace(text[at])) ++at;
  appendUtf8(out, point == 0 ? 0xFFFD : point);
}

struct Value {
  std::string text;
  std::size_t end = 0;  // just past the value
  bool isClosed = false;
};

// A string from its opening quote at text[at]; an escaped line break continues it.
Value readString(std::string_view text, std::size_t at) {
  char quote = text[at];
  Value value;
  for (++at; at < text.size();) {
    char c = text[at];
    if (c == quote || c == '\n') {
      value.isClosed = c == quote;
      value.end = at + (c == quote ? 1 : 0);
      return value;
    }
    if (c != '\\' || at + 1 == text.size()) {
      value.text += c;
      ++at;
    } else if (text[++at] == '\n') {
      ++at;
    } else {
      appendEscape(text, at, value.text);
    }
  }
  value.end = text.size();
  return value;
}

std::size_t skipBlanksAndComments(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (isAsciiWhitespace(text[at])) {
      ++at;
    } else if (text.compare(at, 2, "/*") == 0) {
      std::size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  return at;
}

// What follows "url(" at text[at]: a quoted or a bare value, then the closing parenthesis.
Value readUrl(std::string_view text, std::size_t at) {
  at = skipBlanksAndComments(text, at);
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    Value value = readString(text, at);
    std::size_t close = skipBlanksAndComments(text, value.end);
    value.isClosed = value.isClosed && close < text.size() && text[close] == ')';
    value.end = value.isClosed ? close + 1 : value.end;
    return value;
  }
  Value value;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c == ')' || isAsciiWhitespace(c) || c == '"' || c == '\'' || c == '(') break;
    if (c == '\\' && at + 1 < text.size()) {
      ++at;
      appendEscape(text, at, value.text);
      --at;
      continue;
    }
    value.text += c;
  }
  std::size_t close = skipBlanksAndComments(text, at);
  value.isClosed = close < text.size() && text[close] == ')';
  value.end = value.isClosed ? close + 1 : at;
  return value;
}

// A name at text[at], lower case, up to the first character that cannot be in one.
std::string nameAt(std::string_view text, std::size_t at) {
  std::string name;
  for (; at < text.size() && isNameChar(text[at]); ++at) name += asciiLower(text[at]);
  return name;
}

class CssScanner {
 public:
  explicit CssScanner(std::string_view text) : text_(text) {}

  References run() {
    while (at_ < text_.size()) step();
    return std::move(out_);
  }

 private:
  void step() {
    char c = text_[at_];
    if (text_.compare(at_, 2, "/*") == 0) {
      at_ = skipBlanksAndComments(text_, at_);
    } else if (c == '"' || c == '\'') {
      Value value = readString(text_, at_);
      if (imageSetDepth_ == 1 && value.isClosed) {
        add(at_, std::move(value.text), Expect::kAnything, imageSetGroup_);
      }
      at_ = value.end;
    } else if (c == '@' && startsWithNoCase(text_, at_, "@import") && !isNameAt(at_ + 7)) {
      importRule();
    } else if (isUrlAt(at_)) {
      url();
    } else if (isNameChar(c) && (at_ == 0 || !isNameChar(text_[at_ - 1]))) {
      name();
    } else {
      punctuation(c);
      ++at_;
    }
  }

  void url() {
    std::size_t begin = at_;
    Value value = readUrl(text_, at_ + 4);
    at_ = std::max(value.end, begin + 4);
    if (!value.isClosed) return;
    std::size_t group = imageSetDepth_ > 0 ? imageSetGroup_ : fontSourceGroup_;
    add(begin, std::move(value.text), Expect::kAnything, group);
    if (group == fontSourceGroup_ && group != 0) readFormat();
  }

  // "format('woff2')" or "format(woff2)" after a font alternative's url().
  void readFormat() {
    std::size_t at = skipBlanksAndComments(text_, at_);
    if (!startsWithNoCase(text_, at, "format(")) return;
    at = skipBlanksAndComments(text_, at + 7);
    if (at >= text_.size()) return;
    std::string format =
        text_[at] == '"' || text_[at] == '\'' ? readString(text_, at).text : nameAt(text_, at);
    out_.back().format = asciiLower(format);
  }

  // The names that open a font-face rule, its src descriptor and image-set().
  void name() {
    std::string word = nameAt(text_, at_);
    std::size_t after = at_ + word.size();
    bool isImageSet = word == "image-set" || word == "-webkit-image-set";
    if (isImageSet && after < text_.size() && text_[after] == '(') {
      imageSetGroup_ = ++groups_;
      imageSetDepth_ = 1;
      at_ = after + 1;
      return;
    }
    if (word == "font-face" && at_ > 0 && text_[at_ - 1] == '@') isFontFaceNext_ = true;
    std::size_t colon = skipBlanksAndComments(text_, after);
    if (word == "src" && isInFontFace_ && colon < text_.size() && text_[colon] == ':') {
      dropOverriddenSources();
      fontSourceGroup_ = ++groups_;
      lastSourceGroup_ = fontSourceGroup_;
    }
    at_ = after;
  }

  // A later src in the same rule overrides an earlier one, as any later declaration does (the
  // lone "src: url(x.eot)" kept for old Internet Explorer): no browser today fetches the earlier.
  void dropOverriddenSources() {
    if (lastSourceGroup_ == 0) return;
    std::erase_if(out_, [&](const ScannedReference& r) { return r.group == lastSourceGroup_; });
  }

  void punctuation(char c) {
    if (imageSetDepth_ > 0 && c == '(') ++imageSetDepth_;
    if (imageSetDepth_ > 0 && c == ')') --imageSetDepth_;
    if (c == ';' || c == '}') fontSourceGroup_ = 0;
    if (c == '{') {
      isInFontFace_ = isFontFaceNext_;
      isFontFaceNext_ = false;
      lastSourceGroup_ = 0;
    }
    if (c == '}') isInFontFace_ = false;
  }

  void importRule() {
    at_ = skipBlanksAndComments(text_, at_ + 7);
    if (at_ >= text_.size()) return;
    std::size_t begin = at_;
    if (text_[at_] == '"' || text_[at_] == '\'') {
      Value value = readString(text_, at_);
      at_ = value.end;
      if (value.isClosed) add(begin, std::move(value.text), Expect::kStyle);
    } else if (isUrlAt(at_)) {
      Value value = readUrl(text_, at_ + 4);
      at_ = std::max(value.end, begin + 4);
      if (value.isClosed) add(begin, std::move(value.text), Expect::kStyle);
    }
  }

  bool isNameAt(std::size_t at) const { return at < text_.size() && isNameChar(text_[at]); }
  bool isUrlAt(std::size_t at) const {
    return startsWithNoCase(text_, at, "url(") && (at == 0 || !isNameChar(text_[at - 1]));
  }

  void add(std::size_t offset, std::string target, Expect expect, std::size_t group = 0) {
    out_.push_back(makeReference(offset, std::move(target), expect, group));
  }

  std::string_view text_;
  std::size_t at_ = 0;
  References out_;
  std::size_t groups_ = 0;           // groups numbered so far
  std::size_t fontSourceGroup_ = 0;  // the src descriptor being read in a font-face rule, or 0
  std::size_t lastSourceGroup_ = 0;  // the font-face rule's latest src descriptor so far, or 0
  std::size_t imageSetGroup_ = 0;    // the image-set() being read, while imageSetDepth_ > 0
  int imageSetDepth_ = 0;            // parentheses open inside it, its own included
  bool isFontFaceNext_ = false;      // "@font-face" read, its block not yet open
  bool isInFontFace_ = false;
};

}  // namespace

References scanCss(std::string_view text) { return CssScanner(text).run(); }

}  // namespace vesnaro::check
