/*
 * Parses a media type by consuming a string_view from the front and writes it back in one
 * canonical form. The take functions remove what they accept from rest, so each step starts where
 * the last one stopped. parseMediaType() reads the type and subtype, hands the remainder to
 * parseParameters() and sorts the result; formatMediaType() then quotes only where needed. Two
 * inputs that differ in spacing, parameter order or needless quoting therefore end up as the same
 * text.
 */
#include "media_type.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "../text.hpp"

namespace vesnaro::mime {
namespace {

// RFC 9110 section 5.6.2.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'Q' is 0x51 and becomes 0x71, 'q'. No byte
  // other than a letter lands in the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 section 5.6.4: qdtext, and what a quoted-pair may escape.
bool isQuotedText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

void skipBlanks(std::string_view& rest) {
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
}

std::string_view takeToken(std::string_view& rest) {
  // When rest does not begin with a token character the result is empty and rest stays as it was;
  // callers test for that.
  std::size_t n = 0;
  while (n < rest.size() && isTokenChar(static_cast<unsigned char>(rest[n]))) ++n;
  std::string_view token = rest.substr(0, n);
  rest.remove_prefix(n);
  return token;
}

// The unescaped content of a quoted-string at the front of rest; false when it is malformed.
bool takeQuoted(std::string_view& rest, std::string& value) {
  if (rest.empty() || rest.front() != '"') return false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return true;
    }
    // The backslash is dropped and the byte after it is taken literally, even a quote, so \" adds
    // a quote instead of ending the string. A backslash as the last byte has nothing to escape and
    // fails.
    if (c == '\\') {
      if (++i == rest.size()) return false;
      c = static_cast<unsigned char>(rest[i]);
    }
    if (!isQuotedText(c)) return false;
    value.push_back(static_cast<char>(c));
  }
  return false;
}

bool takeParameter(std::string_view& rest, std::pair<std::string, std::string>& parameter) {
  std::string_view name = takeToken(rest);
  if (name.empty() || rest.empty() || rest.front() != '=') return false;
  rest.remove_prefix(1);
  // Only the name is folded to lower case; the value keeps its case.
  parameter.first = asciiLower(name);
  if (!rest.empty() && rest.front() == '"') return takeQuoted(rest, parameter.second);
  std::string_view value = takeToken(rest);
  parameter.second = value;
  return !value.empty();
}

}  // namespace

namespace {

// RFC 9110 section 5.6.4; parsing admits no byte that would need more than a quoted-pair.
std::string quotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// text is the whole input and serves only the messages; rest is the part still to be read.
Status parseParameters(std::string_view text, std::string_view rest, MediaType& type) {
  while (true) {
    skipBlanks(rest);
    if (rest.empty()) return {};
    if (rest.front() != ';') return Error::make("mime: invalid parameter in " + quoteText(text));
    rest.remove_prefix(1);
    skipBlanks(rest);
    // RFC 9110 allows empty parameters, as in "text/plain;;charset=utf-8" or a final ";".
    if (rest.empty() || rest.front() == ';') continue;
    std::pair<std::string, std::string> parameter;
    if (!takeParameter(rest, parameter)) {
      return Error::make("mime: invalid parameter in " + quoteText(text));
    }
    // The names compared are already in lower case, so "a=1;A=2" is a duplicate.
    for (const auto& [name, value] : type.parameters) {
      if (name == parameter.first) {
        return Error::make(
            fmt::format("mime: duplicate parameter {} in {}", quoteText(name), quoteText(text)));
      }
    }
    type.parameters.push_back(std::move(parameter));
  }
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view text) {
  std::string_view rest = trimBlanks(text);
  if (rest.empty()) return Error::make("mime: no media type");
  std::string_view major = takeToken(rest);
  bool hasSlash = !rest.empty() && rest.front() == '/';
  if (hasSlash) rest.remove_prefix(1);
  std::string_view minor = takeToken(rest);
  // Only the end, a blank or ";" may follow the subtype: "text/html/x" stops at the second slash
  // and is refused.
  bool endsThere = rest.empty() || isBlank(rest.front()) || rest.front() == ';';
  if (major.empty() || !hasSlash || minor.empty() || !endsThere) {
    return Error::make("mime: invalid media type " + quoteText(text));
  }
  MediaType type;
  type.essence = asciiLower(major) + '/' + asciiLower(minor);
  if (Status status = parseParameters(text, rest, type); !status) return status.error();
  // Sorting makes "a/b;y=1;x=2" come out as "a/b; x=2; y=1".
  std::sort(type.parameters.begin(), type.parameters.end());
  return type;
}

std::string formatMediaType(const MediaType& type) {
  std::string out = type.essence;
  for (const auto& [name, value] : type.parameters) {
    out += "; ";
    out += name;
    out += '=';
    // An empty value is not a token, so it is written as a pair of quotes; without them the parser
    // would refuse it.
    out += isToken(value) ? value : quotedString(value);
  }
  return out;
}

}  // namespace vesnaro::mime
