/*
 * Keeps the options in a map from name to current and default text, and walks the arguments once
 * from left to right. parse recognises an option and steps past it; applyOption then splits off a
 * joined value, looks up the name and stores the value. Both move the same index, so where the
 * walk stops without a failure or a help request, the remaining arguments begin. Those two cases
 * end it early, with the usage text in the outcome.
 */
#include "flags.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "text.hpp"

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

}  // namespace

void FlagSet::addString(std::string name, std::string usage, std::string value) {
  // Copied before value is moved away, so that usage can still show the default once parse has
  // replaced the value.
  std::string defaultValue = value;
  flags_.try_emplace(std::move(name),
                     Flag{false, std::move(usage), std::move(value), std::move(defaultValue)});
}

void FlagSet::addBool(std::string name, std::string usage, bool value) {
  std::string text = value ? "true" : "false";
  flags_.try_emplace(std::move(name), Flag{true, std::move(usage), text, text});
}

ParseOutcome FlagSet::parse(const std::vector<std::string_view>& args) {
  // Only the leftovers are cleared: option values set by an earlier parse, or before a failure in
  // this one, stay.
  remaining_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    // The size test also keeps arg[1] below in range.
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
    // Moved on before the call, so that next already names the argument a string option may take.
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
  // The first "=" splits: "-o=a=b" gives name "o" and value "a=b", and "-o=" gives an empty value,
  // which is not the same as none.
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
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the parsing as a plain argument.
    std::optional<bool> parsed = value ? parseBool(*value) : true;
    if (!parsed) {
      return fail(
          fmt::format("invalid boolean value {} for -{}: parse error", quoteText(*value), name));
    }
    flag.value = *parsed ? "true" : "false";
    return std::nullopt;
  }
  // Moving next past the value keeps parse from reading it as an option: "-o -v" stores "-v" in o.
  if (!value && next < args.size()) value = args[next++];
  if (!value) return fail(fmt::format("flag needs an argument: -{}", name));
  flag.value = std::string(*value);
  return std::nullopt;
}

ParseOutcome FlagSet::fail(std::string message) const {
  // Built first, because message is moved from on the next line.
  std::string report = message + '\n' + usage();
  return ParseOutcome{ParseStatus::kFailed, std::move(message), std::move(report)};
}

std::optional<std::string> FlagSet::text(std::string_view name) const {
  auto found = flags_.find(name);
  if (found == flags_.end()) return std::nullopt;
  return found->second.value;
}

bool FlagSet::boolean(std::string_view name) const {
  auto found = flags_.find(name);
  return found != flags_.end() && found->second.isBool && found->second.value == "true";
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
