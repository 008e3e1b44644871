// The Linux desktop's pieces behind platform.hpp: where xdg-open and zenity are found, the
// dialogs' arguments, and the dialogs run by an explicit program path, so each can be tested.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.hpp"
#include "lib/error.hpp"

namespace vesnaro::launcher::desktop {

// Searched in this order, never through PATH: a user's PATH must not pick the dialog program.
inline constexpr std::string_view kProgramDirs[] = {"/usr/bin", "/usr/local/bin", "/bin"};

// The first dir/name that is an executable regular file.
std::optional<std::string> findProgram(std::string_view name,
                                       std::span<const std::string_view> dirs = kProgramDirs);

// zenity reads its text with markup off, so a URL or message is shown as written.
std::vector<std::string> stopDialogArgs(std::string_view url);
std::vector<std::string> failureAlertArgs(std::string_view message);

// Without a dialog program there is nothing to show: waits for stop, so an interrupt still
// ends the service, and returns stop's error.
Status showStopDialog(const std::optional<std::string>& zenity, const Context& stop,
                      std::string_view url);
// Does nothing without a dialog program; the alert's own outcome is ignored.
void showFailureAlert(const std::optional<std::string>& zenity, std::string_view message);

}  // namespace vesnaro::launcher::desktop
