// The checker's command line, in the launcher's option style.
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "check/check.hpp"
#include "check/report.hpp"
#include "lib/flags.hpp"
#include "lib/write_all.hpp"

namespace vesnaro::check {

namespace {

constexpr std::string_view kAllUsage =
    "List the findings in files the page never reaches one by one, not one line per kind";
constexpr std::string_view kJsonUsage = "Print the findings as one JSON document";
constexpr std::string_view kDirUsage = "  DIR\n    \tThe exported work directory to check\n";

// The usage with the one plain argument after the options; a message line first, if any.
int commandLineReport(const FlagSet& flags, std::string_view message, int status) {
  std::string text = message.empty() ? "" : std::string(message) + "\n";
  (void)writeAll(STDERR_FILENO, text + flags.usage() + std::string(kDirUsage));
  return status;
}

}  // namespace

int checkMain(int argc, char** argv) {
  FlagSet flags(argc > 0 ? argv[0] : "vesnaro-check");
  flags.addBool("all", std::string(kAllUsage));
  flags.addBool("json", std::string(kJsonUsage));
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  ParseOutcome outcome = flags.parse(args);
  if (outcome.status != ParseStatus::kParsed) {
    return commandLineReport(flags, outcome.message, outcome.exitStatus());
  }
  const std::vector<std::string>& rest = flags.remaining();
  if (rest.empty()) return commandLineReport(flags, "work directory missing", 2);
  if (rest.size() > 1)
    return commandLineReport(flags, "more than one work directory: " + rest[1], 2);
  CheckReport report = checkWork(rest.front(), CheckOptions{flags.boolean("all")});
  Status written =
      writeAll(STDOUT_FILENO, flags.boolean("json") ? formatJson(report) : formatText(report));
  if (!written) {
    // An author who gates shipping on the exit status must not read a report that never came.
    (void)writeAll(STDERR_FILENO, fmt::format("vesnaro-check: report not written: {}\n",
                                              written.error().message()));
    return 1;
  }
  return report.hasError() ? 1 : 0;
}

}  // namespace vesnaro::check
