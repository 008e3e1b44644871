// The option parser against a plain model of the launcher's command line: same outcome, same
// message, same values, same unread arguments; a failure's report is its message and the
// usage, and parsed values survive being written back as options.
// Input: the arguments, separated by NUL bytes.
#include "lib/flags.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"
#include "lib/text.hpp"

namespace {

using vesnaro::FlagSet;
using vesnaro::ParseStatus;
using vesnaro::fuzz::fail;

// Holds the outcome the parser should give. Both options are kept as text because FlagSet::text is
// compared with them; the initial values stand for options that never appear.
struct Model {
  ParseStatus status = ParseStatus::kParsed;
  std::string message;
  std::string root;
  std::string noBrowser = "false";
  std::vector<std::string> remaining;
};

// Used for the set under test and again for the round trip, so both parse against identical
// definitions.
FlagSet launcherFlags() {
  FlagSet flags("launcher");
  flags.addString("root", "Serve this exported work directory (default: beside launcher)");
  flags.addBool("no-browser", "Do not open browser or native stop dialog (automated tests)");
  return flags;
}

// Matches whole spellings only: "tRUE", "yes" and an empty value give nullopt, which the caller
// turns into a failure.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Applies one option; false once parsing has ended with a help request or a failure.
bool applyModel(const std::vector<std::string_view>& args, std::size_t& i, Model& m) {
  std::string_view arg = args[i];
  // One or two dashes are dropped, so "-root" and "--root" are equal, while "---root" leaves
  // "-root" and fails the syntax test below.
  std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
  auto fails = [&m](ParseStatus s, std::string text) {
    m.status = s;
    m.message = std::move(text);
    return false;
  };
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fails(ParseStatus::kFailed, "bad flag syntax: " + std::string(arg));
  }
  std::size_t equals = name.find('=');
  std::optional<std::string_view> value;
  // Only the first '=' splits: "--root=a=b" yields "a=b", and "--root=" yields an empty value,
  // which differs from no value.
  if (equals != std::string_view::npos) value = name.substr(equals + 1);
  name = name.substr(0, equals);
  if (name == "no-browser") {
    // A boolean never takes the next argument: in "-no-browser false" the option becomes true and
    // "false" ends option parsing.
    if (!value) return (m.noBrowser = "true", true);
    auto b = parseBool(*value);
    if (!b) {
      return fails(ParseStatus::kFailed, "invalid boolean value " + vesnaro::quoteText(*value) +
                                             " for -no-browser: parse error");
    }
    return (m.noBrowser = *b ? "true" : "false", true);
  }
  if (name == "root") {
    if (!value && i + 1 == args.size()) {
      return fails(ParseStatus::kFailed, "flag needs an argument: -root");
    }
    // The increment consumes the next argument even if it looks like an option, so "--root
    // --no-browser" sets root to "--no-browser".
    m.root = value ? std::string(*value) : std::string(args[++i]);
    return true;
  }
  if (name == "h" || name == "help") return fails(ParseStatus::kHelp, "");
  return fails(ParseStatus::kFailed, "flag provided but not defined: -" + std::string(name));
}

// Stops early on help or failure, leaving remaining empty and keeping values set so far; these are
// compared only after a successful parse.
Model model(const std::vector<std::string_view>& args) {
  Model m;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // An empty argument or a lone "-" ends the options and stays in remaining, whereas "--" is
    // skipped first.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (!applyModel(args, i, m)) return m;
  }
  for (; i < args.size(); ++i) m.remaining.emplace_back(args[i]);
  return m;
}

std::string show(const std::vector<std::string_view>& args) {
  std::string text;
  for (std::string_view a : args) text += vesnaro::quoteText(a) + " ";
  return text;
}

// Builds the expected report from the outcome's own message, which the caller has already matched
// against the model.
void checkReport(const FlagSet& flags, const vesnaro::ParseOutcome& out, const std::string& args) {
  std::string expected = out.status == ParseStatus::kFailed ? out.message + "\n" + flags.usage()
                         : out.status == ParseStatus::kHelp ? flags.usage()
                                                            : "";
  if (out.report != expected) fail("report is not message and usage", args + "\n" + out.report);
  if (out.exitStatus() != (out.status == ParseStatus::kFailed ? 2 : 0)) fail("exit status");
}

// The boolean must be joined with '=', since a separate value would be left unread; root goes
// separately, so even a leading dash is taken as its value.
void checkRoundTrip(const FlagSet& flags, const std::string& args) {
  std::string root = *flags.text("root");
  std::string noBrowser = *flags.text("no-browser");
  FlagSet again = launcherFlags();
  auto out = again.parse({"--root", root, "-no-browser=" + noBrowser});
  if (out.status != ParseStatus::kParsed || *again.text("root") != root ||
      *again.text("no-browser") != noBrowser) {
    fail("parsed values do not survive being written back", args);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // Empty input gives no arguments, but a trailing NUL adds an empty one: "a\0" gives "a" and "",
  // because from may equal the input size.
  for (std::size_t from = 0; size > 0 && from <= input.size();) {
    std::size_t nul = std::min(input.find('\0', from), input.size());
    args.push_back(input.substr(from, nul - from));
    from = nul + 1;
  }
  FlagSet flags = launcherFlags();
  vesnaro::ParseOutcome out = flags.parse(args);
  Model expected = model(args);
  std::string shown = show(args);
  if (out.status != expected.status || out.message != expected.message) {
    fail("outcome differs from the model",
         shown + "\ngot: " + out.message + "\nwant: " + expected.message);
  }
  checkReport(flags, out, shown);
  if (out.status != ParseStatus::kParsed) return 0;
  if (*flags.text("root") != expected.root || *flags.text("no-browser") != expected.noBrowser ||
      flags.remaining() != expected.remaining) {
    fail("values differ from the model", shown);
  }
  checkRoundTrip(flags, shown);
  return 0;
}
