// JavaScript: a tokenizer that knows comments, strings, templates and regular expressions well
// enough never to read code inside them, and a window over the last tokens that spots the
// forms whose literal names a file.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/scan/scan.hpp"
#include "lib/text.hpp"

namespace vesnaro::check {

namespace {

enum class TokenKind { kNone, kName, kString, kTemplate, kPunct, kOther };

struct Token {
  TokenKind kind = TokenKind::kNone;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Names after which a "/" starts a regular expression rather than a division.
constexpr std::array<std::string_view, 15> kBeforeRegex = {
    "return", "typeof", "instanceof", "in",   "of",    "new",   "delete",  "void",
    "throw",  "case",   "do",         "else", "yield", "await", "extends",
};

// The JavaScript MIME type essences of the WHATWG MIME Sniffing standard.
constexpr std::array<std::string_view, 16> kJavaScriptEssences = {
    "application/ecmascript",
    "application/javascript",
    "application/x-ecmascript",
    "application/x-javascript",
    "text/ecmascript",
    "text/javascript",
    "text/javascript1.0",
    "text/javascript1.1",
    "text/javascript1.2",
    "text/javascript1.3",
    "text/javascript1.4",
    "text/javascript1.5",
    "text/jscript",
    "text/livescript",
    "text/x-ecmascript",
    "text/x-javascript",
};

bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isNameChar(unsigned char c) { return isNameStart(c) || isDigit(c); }

// The value of up to max hex digits at text[at], advancing at; nullopt when there are fewer
// than min.
std::optional<char32_t> readHex(std::string_view text, std::size_t& at, std::size_t min,
                                std::size_t max) {
  char32_t value = 0;
  std::size_t count = 0;
  while (count < max && at + count < text.size() && hexDigitValue(text[at + count]) >= 0) {
    value = value * 16 + static_cast<char32_t>(hexDigitValue(text[at + count]));
    if (value > 0x10FFFF) return std::nullopt;
    ++count;
  }
  if (count < min) return std::nullopt;
  at += count;
  return value;
}

// The escape after a backslash at text[at - 1]; at moves past it.
char32_t readEscape(std::string_view text, std::size_t& at) {
  char c = text[at++];
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'v':
      return '\v';
    case '0':
      return 0;
    case 'x':
      return readHex(text, at, 2, 2).value_or(U'x');
    case 'u':
      if (at < text.size() && text[at] == '{') {
        std::size_t inner = at + 1;
        std::optional<char32_t> point = readHex(text, inner, 1, 6);
        if (!point || inner >= text.size() || text[inner] != '}') return U'u';
        at = inner + 1;
        return *point;
      }
      return readHex(text, at, 4, 4).value_or(U'u');
    default:
      return static_cast<unsigned char>(c);
  }
}

// A string literal's value from the text between its quotes.
std::string decodeString(std::string_view inner) {
  std::string out;
  for (std::size_t at = 0; at < inner.size();) {
    if (inner[at] != '\\' || at + 1 == inner.size()) {
      out += inner[at++];
      continue;
    }
    ++at;
    if (inner[at] == '\n' || inner[at] == '\r') {  // a line continuation adds nothing
      at += inner.compare(at, 2, "\r\n") == 0 ? 2 : 1;
      continue;
    }
    char32_t point = readEscape(inner, at);
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else {
      appendUtf8(out, point);
    }
  }
  return out;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  Token next() {
    skipBlanks();
    if (pos_ >= text_.size()) return {};
    Token token = read();
    last_ = token;
    return token;
  }

  std::string_view text(const Token& token) const {
    return text_.substr(token.begin, token.end - token.begin);
  }

 private:
  Token read() {
    auto c = static_cast<unsigned char>(text_[pos_]);
    std::size_t begin = pos_;
    if (c == '`') return templatePart(begin, true);
    if (c == '}' && !substitutions_.empty() && braces_ == substitutions_.back()) {
      substitutions_.pop_back();
      return templatePart(begin, false);
    }
    if (c == '"' || c == '\'') return quoted(begin, static_cast<char>(c));
    if (isNameStart(c)) return run(begin, TokenKind::kName, isNameChar);
    if (isDigit(c))
      return run(begin, TokenKind::kOther,
                 [](unsigned char d) { return isNameChar(d) || d == '.'; });
    if (c == '/' && isRegexAllowed()) return regex(begin);
    if (c == '{') ++braces_;
    if (c == '}') --braces_;
    ++pos_;
    return {TokenKind::kPunct, begin, pos_};
  }

  void skipBlanks() {
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.compare(pos_, 2, "//") == 0) {
        std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end;
      } else if (text_.compare(pos_, 2, "/*") == 0) {
        std::size_t end = text_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  template <class Pred>
  Token run(std::size_t begin, TokenKind kind, Pred isPart) {
    while (pos_ < text_.size() && isPart(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return {kind, begin, pos_};
  }

  // An unterminated string ends at its line, and is no literal.
  Token quoted(std::size_t begin, char quote) {
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '\\') {
        ++pos_;
      } else if (c == quote) {
        ++pos_;
        return {TokenKind::kString, begin, pos_};
      } else if (c == '\n') {
        break;
      }
    }
    pos_ = std::min(pos_, text_.size());
    return {TokenKind::kOther, begin, pos_};
  }

  // From a backtick or from the "}" that closes a substitution, to the next "${" or backtick.
  // Only a whole template without substitutions is a literal.
  Token templatePart(std::size_t begin, bool isHead) {
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '\\') {
        ++pos_;
      } else if (c == '`') {
        ++pos_;
        return {isHead ? TokenKind::kString : TokenKind::kTemplate, begin, pos_};
      } else if (c == '$' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '{') {
        pos_ += 2;
        substitutions_.push_back(braces_);
        return {TokenKind::kTemplate, begin, pos_};
      }
    }
    pos_ = text_.size();
    return {TokenKind::kTemplate, begin, pos_};
  }

  bool isRegexAllowed() const {
    switch (last_.kind) {
      case TokenKind::kNone:
        return true;
      case TokenKind::kPunct: {
        char c = text_[last_.begin];
        return c != ')' && c != ']';
      }
      case TokenKind::kName:
        for (std::string_view name : kBeforeRegex) {
          if (text(last_) == name) return true;
        }
        return false;
      default:
        return false;
    }
  }

  // A "/" that cannot be a division: a regular expression up to its closing "/" on the same
  // line, or else the lone "/".
  Token regex(std::size_t begin) {
    bool inClass = false;
    for (std::size_t at = pos_ + 1; at < text_.size(); ++at) {
      char c = text_[at];
      if (c == '\n') break;
      if (c == '\\') {
        ++at;
      } else if (c == '[') {
        inClass = true;
      } else if (c == ']') {
        inClass = false;
      } else if (c == '/' && !inClass) {
        pos_ = at + 1;
        return run(begin, TokenKind::kOther, isNameChar);
      }
    }
    ++pos_;
    return {TokenKind::kPunct, begin, pos_};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Token last_;
  int braces_ = 0;                  // "{" less "}" seen outside templates
  std::vector<int> substitutions_;  // for each open "${", braces_ when it opened
};

// The last few tokens, newest first, and the forms that end at the newest.
class Recognizer {
 public:
  explicit Recognizer(const Tokenizer& tokens) : tokens_(tokens) {}

  void push(const Token& token, References& out) {
    history_[count_++ % history_.size()] = token;
    trackImportClause();
    recognize(out);
  }

 private:
  const Token& back(std::size_t i) const {
    static const Token kNone;
    return i < count_ && i < history_.size() ? history_[(count_ - 1 - i) % history_.size()] : kNone;
  }
  bool isName(std::size_t i, std::string_view name) const {
    return back(i).kind == TokenKind::kName && tokens_.text(back(i)) == name;
  }
  bool isPunct(std::size_t i, char c) const {
    return back(i).kind == TokenKind::kPunct && tokens_.text(back(i))[0] == c;
  }
  bool isLiteral(std::size_t i) const { return back(i).kind == TokenKind::kString; }
  // "import" as a keyword, not a property named import.
  bool isImportKeyword(std::size_t i) const { return isName(i, "import") && !isPunct(i + 1, '.'); }

  // Open from an import or export keyword until a token that cannot be in its clause.
  void trackImportClause() {
    if (isImportKeyword(0) || (isName(0, "export") && !isPunct(1, '.'))) {
      clauseOpen_ = true;
    } else if (isPunct(0, ';') || isPunct(0, '(') || isPunct(0, '=') || isPunct(0, '.')) {
      clauseOpen_ = false;
    }
  }

  void recognize(References& out) {
    if (isLiteral(0) && isImportKeyword(1)) return emit(out, 0, ReferenceKind::kModuleSpecifier);
    if (isLiteral(0) && isName(1, "from") && clauseOpen_) {
      clauseOpen_ = false;
      return emit(out, 0, ReferenceKind::kModuleSpecifier);
    }
    if ((isPunct(0, ')') || isPunct(0, ',')) && isLiteral(1) && isPunct(2, '(') &&
        isImportKeyword(3)) {
      return emit(out, 1, ReferenceKind::kModuleSpecifier);
    }
    if (isLiteral(0) && isPunct(1, '(') && isGlobalFetch(2)) {
      return emit(out, 0, ReferenceKind::kUrl, true);
    }
    if (isName(0, "url") && isPunct(1, '.') && isName(2, "meta") && isPunct(3, '.') &&
        isName(4, "import") && isPunct(5, ',') && isLiteral(6) && isPunct(7, '(') &&
        isName(8, "URL") && isName(9, "new")) {
      emit(out, 6, ReferenceKind::kUrl);
    }
  }

  bool isGlobalFetch(std::size_t i) const {
    if (!isName(i, "fetch")) return false;
    if (!isPunct(i + 1, '.')) return true;
    return isName(i + 2, "window") || isName(i + 2, "self") || isName(i + 2, "globalThis");
  }

  void emit(References& out, std::size_t i, ReferenceKind kind, bool isFromDocument = false) {
    const Token& literal = back(i);
    std::string_view inner = tokens_.text(literal);
    ScannedReference reference = makeReference(
        literal.begin, decodeString(inner.substr(1, inner.size() - 2)), Expect::kAnything);
    reference.kind = kind;
    reference.isFromDocument = isFromDocument;
    if (kind == ReferenceKind::kModuleSpecifier) reference.expect = importExpectation(reference);
    out.push_back(std::move(reference));
  }

  // Import attributes let a module import JSON and CSS; the name tells which was meant.
  static Expect importExpectation(const ScannedReference& reference) {
    std::string_view path = reference.target;
    path = path.substr(0, path.find_first_of("?#"));
    if (path.ends_with(".json")) return Expect::kJson;
    if (path.ends_with(".css")) return Expect::kStyle;
    return Expect::kScript;
  }

  const Tokenizer& tokens_;
  std::array<Token, 10> history_;
  std::size_t count_ = 0;
  bool clauseOpen_ = false;  // inside an import or export clause that may still name its source
};

}  // namespace

bool isJavaScriptEssence(std::string_view essence) {
  for (std::string_view known : kJavaScriptEssences) {
    if (essence == known) return true;
  }
  return false;
}

References scanJs(std::string_view text) {
  References out;
  Tokenizer tokens(text);
  Recognizer forms(tokens);
  for (Token token = tokens.next(); token.kind != TokenKind::kNone; token = tokens.next()) {
    forms.push(token, out);
  }
  return out;
}

}  // namespace vesnaro::check
