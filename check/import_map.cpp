/*
 * Parses the text of an import map, merges maps, and resolves module specifiers through them.
 * JsonReader turns the text into a tree of JsonValue nodes that keep their offsets; MapReader
 * walks that tree, normalises keys and addresses, and gathers notes placed by those offsets.
 * resolveModuleSpecifier then normalises a specifier with the same urlLikeSpecifier the keys went
 * through, so the two can be compared as plain strings, and tries the matching scopes before the
 * top-level imports. An address that is present as a key but has no value blocks the specifier
 * instead of letting the search go on.
 */
#include "check/import_map.hpp"

#include <fmt/format.h>

#include <utility>

#include "check/references.hpp"
#include "check/scan/scan.hpp"
#include "lib/text.hpp"

namespace vesnaro::check {

namespace {

// Declared ahead because JsonValue and JsonMember contain each other; the vector in JsonValue may
// hold the type while it is still incomplete.
struct JsonMember;

// A JSON value as far as an import map needs one: objects and strings, the rest only checked.
struct JsonValue {
  enum class Type { kObject, kString, kOther };
  Type type = Type::kOther;
  // Where the value starts in the text, after blanks; notes about the value point here.
  std::size_t offset = 0;
  std::string string;
  std::vector<JsonMember> members;  // in order; a repeated key keeps its last value
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

struct JsonFailure {
  std::size_t offset = 0;
  std::string message;
};

// RFC 8259, strictly: what JSON.parse refuses is refused.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Reads one value and requires that only blanks follow it. The test of value before the
  // trailing-text check keeps the first failure from being overwritten by a second message.
  std::optional<JsonValue> document() {
    std::optional<JsonValue> value = read(0);
    skipBlanks();
    if (value && at_ < text_.size()) return fail("text after the JSON value");
    return value;
  }
  const JsonFailure& failure() const { return failure_; }

 private:
  // Bounds the recursion of read through object and array, so deeply nested input ends in a
  // failure and not in an exhausted stack. The outermost value has depth 0, and depth 64 is still
  // accepted.
  static constexpr int kMaxDepth = 64;

  // Every nested value comes through here. On success at_ stands just past the value; on nullopt
  // failure_ has been set, and callers pass the nullopt up without touching it.
  std::optional<JsonValue> read(int depth) {
    skipBlanks();
    if (at_ >= text_.size()) return fail("the JSON ends early");
    if (depth > kMaxDepth) return fail("nested too deep");
    JsonValue value;
    value.offset = at_;
    char c = text_[at_];
    if (c == '{') return object(std::move(value), depth);
    if (c == '[') return array(std::move(value), depth);
    if (c == '"') {
      std::optional<std::string> s = string();
      if (!s) return std::nullopt;
      value.type = JsonValue::Type::kString;
      value.string = std::move(*s);
      return value;
    }
    // Only the word itself is consumed, so for "truex" the value is accepted here and the
    // left-over "x" fails in the caller, as a missing comma or as text after the value.
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.compare(at_, word.size(), word) == 0) {
        at_ += word.size();
        return value;
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(std::move(value));
    return fail(fmt::format("unexpected {} in JSON", quoteText(text_.substr(at_, 1))));
  }

  std::optional<JsonValue> object(JsonValue value, int depth) {
    value.type = JsonValue::Type::kObject;
    return items(std::move(value), '}', "an object", [&](JsonValue& object) {
      skipBlanks();
      // The comma expression records the failure, drops the nullopt that fail returns, and gives
      // the lambda the bool that items expects.
      if (!isAt('"')) return fail("a JSON key must be a string"), false;
      std::optional<std::string> key = string();
      if (!key) return false;
      skipBlanks();
      if (!isAt(':')) return fail("\":\" missing after a key"), false;
      ++at_;
      std::optional<JsonValue> member = read(depth + 1);
      if (member) setMember(object, std::move(*key), std::move(*member));
      return member.has_value();
    });
  }

  std::optional<JsonValue> array(JsonValue value, int depth) {
    return items(std::move(value), ']', "an array",
                 [&](JsonValue&) { return read(depth + 1).has_value(); });
  }

  // The items of an object or an array from its opening bracket, each read by readItem
  // (false once it failed), separated by commas up to close.
  template <class ReadItem>
  std::optional<JsonValue> items(JsonValue value, char close, std::string_view where,
                                 ReadItem readItem) {
    ++at_;
    skipBlanks();
    // An empty pair of brackets skips the loop. At the end of the text isAt is false, so the loop
    // still calls readItem, which fails there and ends it.
    while (!isAt(close)) {
      if (!readItem(value)) return std::nullopt;
      skipBlanks();
      if (isAt(close)) break;
      if (!isAt(',')) return fail(fmt::format("\",\" or \"{}\" missing in {}", close, where));
      ++at_;
      skipBlanks();
      if (isAt(close))
        return fail(fmt::format("a trailing comma before \"{}\" in {}", close, where));
    }
    ++at_;
    return value;
  }

  // A repeated key takes the later value but keeps its first position: for "a", "b", "a" the order
  // stays a, b.
  static void setMember(JsonValue& object, std::string key, JsonValue member) {
    for (auto& [name, existing] : object.members) {
      if (name == key) {
        existing = std::move(member);
        return;
      }
    }
    object.members.push_back(JsonMember{std::move(key), std::move(member)});
  }

  bool isAt(char c) const { return at_ < text_.size() && text_[at_] == c; }

  std::optional<std::string> string() {
    JsonString read = readJsonString(text_, at_);
    // Looks at the raw text after the opening quote, where an escape such as \n is still two
    // printable characters. This runs before the isClosed test, so a raw line break in an unclosed
    // string is reported at the break itself.
    for (std::size_t i = at_ + 1; i < read.end && i < text_.size(); ++i) {
      if (static_cast<unsigned char>(text_[i]) < 0x20) {
        at_ = i;
        return fail("a control character inside a JSON string");
      }
    }
    if (!read.isClosed) return fail("a JSON string is never closed");
    at_ = read.end;
    return std::move(read.value);
  }

  // Checks the form only and never computes the number; value keeps its type kOther. The caller
  // guarantees a minus or a digit at at_.
  std::optional<JsonValue> number(JsonValue value) {
    std::size_t begin = at_;
    auto digits = [&] {
      std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (text_[at_] == '-') ++at_;
    std::size_t whole = digits();
    // At least one digit is needed, and a leading zero must stand alone. For "-012" whole is 3 and
    // the character three back is "0", so it is refused; "0" has whole 1 and passes.
    bool isBadWhole = whole == 0 || (whole > 1 && text_[at_ - whole] == '0');
    // The comma expression steps over the point before counting, so "1." finds no digits and is
    // refused.
    if (at_ < text_.size() && text_[at_] == '.' && (++at_, digits() == 0)) isBadWhole = true;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) isBadWhole = true;
    }
    if (isBadWhole) {
      // Moves back so that the failure points at the start of the number and not at where the
      // digits stopped.
      at_ = begin;
      return fail("a malformed JSON number");
    }
    return value;
  }

  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // The offset is clamped to the text because callers count lines up to it. Returning nullopt lets
  // a method with any optional result write "return fail(...)".
  std::nullopt_t fail(std::string message) {
    failure_ = JsonFailure{std::min(at_, text_.size()), std::move(message)};
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  JsonFailure failure_;
};

// Expects a URL already normalised by urlLikeSpecifier, whose scheme is in lower case. A path
// starting with "/" counts too, as it stands for a file of the site itself.
bool isSpecialScheme(std::string_view url) {
  for (std::string_view scheme : {"http:", "https:", "ws:", "wss:", "ftp:", "file:"}) {
    if (url.starts_with(scheme)) return true;
  }
  return url.starts_with('/');
}

// Good for one read only: the result is moved out at the end and hasError_ is not reset.
class MapReader {
 public:
  ParsedImportMap read(std::string_view text) {
    JsonReader reader(text);
    std::optional<JsonValue> top = reader.document();
    if (!top) {
      error(reader.failure().offset, reader.failure().message);
    } else if (top->type != JsonValue::Type::kObject) {
      error(top->offset, "not a JSON object");
    } else {
      topLevel(*top);
    }
    // One error discards the whole map, including imports read before it, while the notes survive
    // to explain why. Warnings leave the map in use.
    if (hasError_) out_.map = ImportMap{};
    return std::move(out_);
  }

 private:
  void topLevel(const JsonValue& top) {
    for (const auto& [key, value] : top.members) {
      if (key == "imports") {
        if (value.type != JsonValue::Type::kObject) {
          return error(value.offset, "\"imports\" is not an object");
        }
        out_.map.imports = specifierMap(value);
      } else if (key == "scopes") {
        if (value.type != JsonValue::Type::kObject) {
          return error(value.offset, "\"scopes\" is not an object");
        }
        if (!scopes(value)) return;
      } else if (key != "integrity") {
        warn(value.offset, fmt::format("unknown key {}, ignored", quoteText(key)));
      }
    }
  }

  bool scopes(const JsonValue& value) {
    for (const auto& [prefix, imports] : value.members) {
      if (imports.type != JsonValue::Type::kObject) {
        error(imports.offset, fmt::format("scope {} is not an object", quoteText(prefix)));
        return false;
      }
      // A prefix that is not URL-like, such as "app/", is still resolved as a path from the root,
      // unlike an import key, which would stay bare.
      std::string url = urlLikeSpecifier(prefix, "/").value_or(resolveUrlPath("", prefix));
      out_.map.scopes[url] = specifierMap(imports);
    }
    return true;
  }

  SpecifierMap specifierMap(const JsonValue& object) {
    SpecifierMap out;
    for (const auto& [key, value] : object.members) {
      if (key.empty()) {
        warn(value.offset, "an empty key, ignored");
        continue;
      }
      std::string normal = urlLikeSpecifier(key, "/").value_or(key);
      // The entry is stored even when address returns nullopt, since that is what later blocks the
      // key. Keys that normalise to the same string share an entry, and the last one wins.
      out[normal] = address(key, value);
    }
    return out;
  }

  std::optional<std::string> address(const std::string& key, const JsonValue& value) {
    std::string shownKey = quoteText(key);
    if (value.type != JsonValue::Type::kString) {
      warn(value.offset, fmt::format("the address of {} is not a string", shownKey));
      return std::nullopt;
    }
    std::optional<std::string> url = urlLikeSpecifier(value.string, "/");
    if (!url) {
      warn(value.offset, fmt::format("the address {} of {} is no URL and does not "
                                     "start with /, ./ or ../",
                                     quoteText(value.string), shownKey));
    } else if (key.ends_with('/') && !url->ends_with('/')) {
      // A key ending in "/" stands for a folder, so its address must end in "/" too before the
      // rest of a specifier can be joined to it.
      warn(value.offset, fmt::format("the address {} of {} lacks its trailing slash",
                                     quoteText(value.string), shownKey));
      url.reset();
    }
    return url;
  }

  void error(std::size_t offset, std::string message) {
    hasError_ = true;
    out_.notes.push_back(ImportMapNote{offset, true, std::move(message)});
  }
  void warn(std::size_t offset, std::string message) {
    out_.notes.push_back(ImportMapNote{offset, false, std::move(message)});
  }

  ParsedImportMap out_;
  bool hasError_ = false;
};

// The address a key ending in "/" gives the rest of a specifier it prefixes.
ModuleResolution joinPrefix(const std::string& key, const std::string& address,
                            std::string_view rest) {
  // With key "lib/", address "/vendor/lib/" and specifier "lib/a.js", rest is "a.js", resolved
  // against "vendor/lib/". Any other address is simply extended by rest.
  std::string url = address.starts_with('/') && !address.starts_with("//")
                        ? resolveUrlPath(std::string_view(address).substr(1), rest)
                        : address + std::string(rest);
  // Dot segments in rest, as in "../x.js", can climb out of the folder the address names; such a
  // result is refused.
  if (!url.starts_with(address)) {
    return {std::nullopt, fmt::format("leaves the address {} of the import map's key {}",
                                      quoteText(address), quoteText(key))};
  }
  return {std::move(url), ""};
}

// The first matching key in the map's iteration order decides. Nullopt means no key applies and
// the caller may look further; a resolution without a URL is final.
std::optional<ModuleResolution> matchImports(const SpecifierMap& imports, const std::string& normal,
                                             bool canMatchPrefix) {
  for (const auto& [key, address] : imports) {
    bool isExact = key == normal;
    bool isPrefix = canMatchPrefix && key.ends_with('/') && normal.starts_with(key);
    if (!isExact && !isPrefix) continue;
    if (!address) {
      return ModuleResolution{std::nullopt, fmt::format("blocked by the import map's key {}, "
                                                        "whose address is unusable",
                                                        quoteText(key))};
    }
    if (isExact) return ModuleResolution{*address, ""};
    return joinPrefix(key, *address, std::string_view(normal).substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace

// Entries already present win over those of the later map, and a blocked key stays blocked even if
// the later map gives it an address. Scopes are merged key by key under their prefix, not replaced
// whole.
void ImportMap::merge(const ImportMap& later) {
  for (const auto& [key, address] : later.imports) imports.try_emplace(key, address);
  for (const auto& [prefix, map] : later.scopes) {
    SpecifierMap& mine = scopes[prefix];
    for (const auto& [key, address] : map) mine.try_emplace(key, address);
  }
}

ParsedImportMap parseImportMap(std::string_view text) { return MapReader().read(text); }

std::optional<std::string> urlLikeSpecifier(std::string_view specifier, std::string_view base) {
  std::string slashed(specifier);
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  if (slashed.starts_with("//")) return "http:" + slashed;
  if (slashed.starts_with('/') || slashed.starts_with("./") || slashed.starts_with("../")) {
    return resolveUrlPath(base.substr(base.starts_with('/') ? 1 : 0), slashed);
  }
  std::string_view scheme = std::string_view(slashed).substr(0, slashed.find(':'));
  // Without a colon, find gives npos and substr returns the whole text, so equal sizes mean there
  // is no scheme.
  if (scheme.size() == slashed.size() || !isUriScheme(scheme)) return std::nullopt;
  return asciiLower(scheme) + slashed.substr(scheme.size());
}

ModuleResolution resolveModuleSpecifier(const ImportMap& map, std::string_view specifier,
                                        std::string_view base) {
  std::optional<std::string> asUrl = urlLikeSpecifier(specifier, base);
  std::string normal = asUrl ? *asUrl : std::string(specifier);
  // Bare specifiers may match a prefix key, but a URL may only if its scheme is special: "data:"
  // URLs, for one, need an exact key.
  bool canMatchPrefix = !asUrl || isSpecialScheme(*asUrl);
  for (const auto& [prefix, imports] : map.scopes) {
    // A scope without a trailing slash covers just the one file whose path equals it; with one it
    // covers everything below. A scope that applies but has no matching key passes the search on
    // to the next.
    bool isInScope = prefix == base || (prefix.ends_with('/') && base.starts_with(prefix));
    if (!isInScope) continue;
    if (auto found = matchImports(imports, normal, canMatchPrefix)) return *found;
  }
  if (auto found = matchImports(map.imports, normal, canMatchPrefix)) return *found;
  // A URL-like specifier needs no map entry and stands for itself; only a bare one fails here.
  if (asUrl) return {asUrl, ""};
  return {std::nullopt, "bare module specifier that no import map of the page resolves"};
}

}  // namespace vesnaro::check
