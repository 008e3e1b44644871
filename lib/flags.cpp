#include "flags.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace vesnaro {

namespace {

constexpr std::array<std::string_view, 6> kTrueTexts = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalseTexts = {"0", "f", "F", "FALSE", "false", "False"};

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : kTrueTexts) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalseTexts) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// The code point of the UTF-8 sequence at text[at] and its length, or nullopt for a byte that
// does not start a valid, shortest-form sequence.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return std::nullopt;
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  constexpr std::array<char32_t, 5> kShortest = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{point, length};
}

// Controls and the invisible separators a reader could not see in a message.
bool isPrintable(char32_t point) {
  if (point < 0xA0) return false;
  return point != 0xAD && point != 0x2028 && point != 0x2029 && point != 0xFEFF;
}

void appendAsciiQuoted(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += c;
  } else {
    out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(c));
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      appendAsciiQuoted(out, text[i++]);
      continue;
    }
    auto decoded = decodeUtf8(text, i);
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i++]));
      continue;
    }
    auto [point, length] = *decoded;
    if (isPrintable(point)) {
      out.append(text.substr(i, length));
    } else if (point < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(point));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(point));
    }
    i += length;
  }
  out += '"';
  return out;
}

void FlagSet::addString(std::string name, std::string usage, std::string value) {
  std::string defaultValue = value;
  flags_.try_emplace(std::move(name),
                     Flag{false, std::move(usage), std::move(value), std::move(defaultValue)});
}

void FlagSet::addBool(std::string name, std::string usage, bool value) {
  std::string text = value ? "true" : "false";
  flags_.try_emplace(std::move(name), Flag{true, std::move(usage), text, text});
}

ParseOutcome FlagSet::parse(const std::vector<std::string_view>& args) {
  remaining_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++next;
      break;
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++next;
    if (auto ended = applyOption(name, args, next)) return std::move(*ended);
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

std::optional<ParseOutcome> FlagSet::applyOption(std::string_view name,
                                                 const std::vector<std::string_view>& args,
                                                 std::size_t& next) {
  std::optional<std::string_view> value;
  if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  auto found = flags_.find(name);
  if (found == flags_.end()) {
    if (name == "h" || name == "help") return ParseOutcome{ParseStatus::kHelp, "", usage()};
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& flag = found->second;
  if (flag.isBool) {
    std::optional<bool> parsed = value ? parseBool(*value) : true;
    if (!parsed) {
      return fail(
          fmt::format("invalid boolean value {} for -{}: parse error", quoteText(*value), name));
    }
    flag.value = *parsed ? "true" : "false";
    return std::nullopt;
  }
  if (!value && next < args.size()) value = args[next++];
  if (!value) return fail(fmt::format("flag needs an argument: -{}", name));
  flag.value = std::string(*value);
  return std::nullopt;
}

ParseOutcome FlagSet::fail(std::string message) const {
  std::string report = message + '\n' + usage();
  return ParseOutcome{ParseStatus::kFailed, std::move(message), std::move(report)};
}

std::optional<std::string> FlagSet::text(std::string_view name) const {
  auto found = flags_.find(name);
  if (found == flags_.end()) return std::nullopt;
  return found->second.value;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.isBool) out += " string";
    out += "\n    \t";
    for (char c : flag.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (flag.isBool && flag.defaultValue == "true") out += " (default true)";
    if (!flag.isBool && !flag.defaultValue.empty()) {
      out += fmt::format(" (default {})", quoteText(flag.defaultValue));
    }
    out += '\n';
  }
  return out;
}

}  // namespace vesnaro
