/*
 * Opens the browser and shows the stop dialog and failure alert by running xdg-open and zenity.
 * The three platform functions at the end take program paths from one shared lookup; the two
 * dialog functions hand theirs to helpers that build the arguments and handle a missing zenity.
 */
#ifndef __APPLE__

#include "src/platform_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "lib/exec/run_command.hpp"
#include "src/platform.hpp"

namespace vesnaro::launcher {
namespace desktop {

std::optional<std::string> findProgram(std::string_view name,
                                       std::span<const std::string_view> dirs) {
  for (std::string_view dir : dirs) {
    std::string path = std::string(dir) + "/" + std::string(name);
    struct stat info{};
    // stat follows symbolic links, so a linked program counts. The regular-file test matters
    // because access with X_OK also succeeds on a searchable directory.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

std::vector<std::string> stopDialogArgs(std::string_view url) {
  return {"--info", "--title=Vesnaro 本地播放",
          "--text=本地播放服务正在运行。\n关闭游戏网页不会停止服务。\n" + std::string(url),
          "--ok-label=停止服务", "--no-markup"};
}

std::vector<std::string> failureAlertArgs(std::string_view message) {
  // Joined to its option, a message that begins with dashes cannot be read as another option.
  return {"--error", "--title=Vesnaro 本地播放启动失败", "--text=" + std::string(message),
          "--no-markup"};
}

Status showStopDialog(const std::optional<std::string>& zenity, const Context& stop,
                      std::string_view url) {
  if (!zenity) {
    stop.wait();
    // The dereference relies on err() being set once wait() returns. The launcher's dialog task
    // does not print this error, since stop is already done.
    return *stop.err();
  }
  return runCommand(*zenity, stopDialogArgs(url), &stop);
}

void showFailureAlert(const std::optional<std::string>& zenity, std::string_view message) {
  if (zenity) (void)runCommand(*zenity, failureAlertArgs(message));
}

}  // namespace desktop

namespace {

// Looked up once: the programs do not move while the launcher runs.
struct DesktopPrograms {
  std::string xdgOpen;  // the first fixed location when absent, so the failure names a path
  std::optional<std::string> zenity;
};

const DesktopPrograms& desktopPrograms() {
  // Initialisation of a local static is thread-safe, which matters because the stop dialog runs on
  // a detached thread.
  static const DesktopPrograms programs{
      desktop::findProgram("xdg-open")
          .value_or(std::string(desktop::kProgramDirs[0]) + "/xdg-open"),
      desktop::findProgram("zenity")};
  return programs;
}

}  // namespace

Status openBrowser(std::string_view url) {
  return runCommand(desktopPrograms().xdgOpen, {std::string(url)});
}

Status stopDialog(const Context& stop, std::string_view url) {
  return desktop::showStopDialog(desktopPrograms().zenity, stop, url);
}

void showError(std::string_view message) {
  desktop::showFailureAlert(desktopPrograms().zenity, message);
}

}  // namespace vesnaro::launcher

#endif  // __APPLE__
