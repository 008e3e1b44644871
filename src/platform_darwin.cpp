#ifdef __APPLE__

#include "lib/exec/run_command.hpp"
#include "src/platform.hpp"
#include "src/platform_scripts.hpp"

namespace vesnaro::launcher {

Status openBrowser(std::string_view url) { return runCommand("/usr/bin/open", {std::string(url)}); }

Status stopDialog(const Context& stop, std::string_view url) {
  return runCommand("/usr/bin/osascript", osascriptArguments(kStopDialogScript, url), &stop);
}

void showError(std::string_view message) {
  // The launcher exits with status 1 whether or not the alert could be shown.
  (void)runCommand("/usr/bin/osascript", osascriptArguments(kFailureAlertScript, message));
}

}  // namespace vesnaro::launcher

#endif  // __APPLE__
