/*
 * Starts the launcher as a child process and learns its address from the first line it prints. Any
 * failure on the way is reported to the running test and leaves the port at 0, so callers must
 * check ready() before talking to the service.
 */
#include "tests/support/launched_service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string_view>

namespace vesnaro::testing {

namespace {
constexpr std::string_view kUrlKey = "VESNARO_WEB_URL=http://";
}

LaunchedService::LaunchedService(const std::string& root, std::vector<std::string> extraArgs,
                                 std::chrono::milliseconds wait) {
  SpawnOptions options;
  options.program = VESNARO_LAUNCHER_PATH;
  options.args = {options.program, "-no-browser", "-root", root};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  auto spawned = Process::spawn(std::move(options));
  if (!spawned) {
    ADD_FAILURE() << "spawn: " << spawned.error().message();
    return;
  }
  process_.emplace(std::move(spawned.value()));
  auto out = process_->readStdoutUntil("\n", wait);
  if (!out || out->rfind(kUrlKey, 0) != 0) {
    ADD_FAILURE() << "no ready line; stdout: " << (out ? *out : "") << " stderr so far";
    return;
  }
  std::string rest = out->substr(kUrlKey.size());
  address_ = rest.substr(0, rest.find('/'));
  port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.find(':') + 1)));
}

ExitOutcome LaunchedService::interrupt(std::chrono::milliseconds wait) {
  // Without a spawned process there is nothing to signal, so a default report is returned.
  if (!process_) return {};
  (void)process_->signal(SIGINT);
  return process_->wait(wait);
}

}  // namespace vesnaro::testing
