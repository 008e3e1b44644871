// The desktop: browser, stop dialog and failure alert, through the platform's own programs.
// platform_darwin.cpp and platform_linux.cpp each provide these.
#pragma once

#include <string>
#include <string_view>

#include "lib/context.hpp"
#include "lib/error.hpp"

namespace vesnaro::launcher {

// Returns when the opening command has finished.
Status openBrowser(std::string_view url);
// Returns when the dialog has ended: success when its button was pressed; raising stop ends it.
Status stopDialog(const Context& stop, std::string_view url);
// Returns when the alert has been dismissed, or at once when it cannot be shown.
void showError(std::string_view message);

}  // namespace vesnaro::launcher
