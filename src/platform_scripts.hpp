// The two constant AppleScript texts of the macOS stop dialog and failure alert. The URL and
// the message reach them as arguments (argv), so no text can change what a script does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesnaro::launcher {

// "\\n" is AppleScript's own line-break escape inside its string literal, not a line feed.
inline constexpr std::string_view kStopDialogScript =
    "on run argv\n"
    "\t\tdisplay dialog (\"本地播放服务正在运行。\\n关闭游戏网页不会停止服务。\\n\" & item 1 of "
    "argv) with title \"Vesnaro 本地播放\" buttons {\"停止服务\"} default button 1\n"
    "\t\tend run";

inline constexpr std::string_view kFailureAlertScript =
    "on run argv\n"
    "\t\tdisplay alert \"Vesnaro 本地播放启动失败\" message (item 1 of argv) as critical\n"
    "\t\tend run";

// osascript's arguments for one of the scripts: the script as its one -e text and text as its
// argv, never spliced into the script.
inline std::vector<std::string> osascriptArguments(std::string_view script, std::string_view text) {
  return {"-e", std::string(script), std::string(text)};
}

}  // namespace vesnaro::launcher
