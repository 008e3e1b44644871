// FlagSet: a command-line option parser with a generated usage text; it reports what happened
// and leaves printing and exiting to its caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesnaro {

enum class ParseStatus { kParsed, kHelp, kFailed };

struct ParseOutcome {
  ParseStatus status = ParseStatus::kParsed;
  std::string message;  // the failure's message line without its line feed; empty otherwise
  std::string report;   // for standard error: the message line (if any), then the usage text
  int exitStatus() const { return status == ParseStatus::kFailed ? 2 : 0; }
};

// Options are "-name" or "--name"; strings take "-name=value" or the next argument whatever
// it looks like; booleans stand alone or take a joined value. Parsing stops at the first
// plain argument, a lone "-", or after "--" (which is dropped). A repeated option keeps its
// last value. "h" and "help", unless defined, ask for the usage text.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Names are unique; a second definition of a name is ignored.
  void addString(std::string name, std::string usage, std::string value = "");
  void addBool(std::string name, std::string usage, bool value = false);

  // args are the arguments after the program's own name.
  ParseOutcome parse(const std::vector<std::string_view>& args);

  // The current value as text ("true"/"false" for booleans); nullopt for an unknown name.
  std::optional<std::string> text(std::string_view name) const;
  // Whether a boolean option is set; false for a name not defined as a boolean.
  bool boolean(std::string_view name) const;
  // "Usage of PROGRAM:\n" and two lines per option, in name order.
  std::string usage() const;
  // What parsing left unread.
  const std::vector<std::string>& remaining() const { return remaining_; }

 private:
  struct Flag {
    bool isBool = false;
    std::string usage;
    std::string value;         // booleans hold "true" or "false"
    std::string defaultValue;  // printed in the usage unless empty or "false"
  };
  // Applies the option named in args[next - 1]; may take args[next] as its value.
  std::optional<ParseOutcome> applyOption(std::string_view name,
                                          const std::vector<std::string_view>& args,
                                          std::size_t& next);
  ParseOutcome fail(std::string message) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name for the usage text
  std::vector<std::string> remaining_;
};

}  // namespace vesnaro
