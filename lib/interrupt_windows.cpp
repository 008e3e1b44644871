// Windows has no SIGINT to catch: the console calls a handler, on a thread of its own, for
// Ctrl+C, Ctrl+Break and the closing of its window. Wine turns a SIGINT into the same call.
#include <fmt/format.h>
#include <windows.h>

#include <mutex>

#include "interrupt.hpp"

namespace vesnaro {

namespace {

// Windows ends the process about 5 s after a close event however the handler answers; held
// this long, the handler leaves the 3-second graceful stop its time, and main's return ends it
// sooner.
constexpr DWORD kCloseGraceMs = 4500;

std::mutex gTargetMutex;
Context* gTarget = nullptr;  // the armed registration's target; null while none is armed

BOOL WINAPI onConsoleEvent(DWORD event) {
  {
    std::lock_guard<std::mutex> lock(gTargetMutex);
    if (gTarget == nullptr) return FALSE;  // the default: the process ends at once
    gTarget->cancel();
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(kCloseGraceMs);
  }
  return TRUE;
}

}  // namespace

Result<std::shared_ptr<InterruptRegistration>> InterruptRegistration::arm(Context target) {
  std::shared_ptr<InterruptRegistration> reg(new InterruptRegistration());
  reg->target_ = std::move(target);
  {
    std::lock_guard<std::mutex> lock(gTargetMutex);
    gTarget = &reg->target_;
  }
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    Error failed = Error::make(
        fmt::format("watch interrupts: SetConsoleCtrlHandler: error {}", ::GetLastError()));
    reg->release();
    return failed;
  }
  return reg;
}

InterruptRegistration::~InterruptRegistration() { release(); }

void InterruptRegistration::release() {
  if (released_.exchange(true)) return;
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard<std::mutex> lock(gTargetMutex);
  if (gTarget == &target_) gTarget = nullptr;
}

}  // namespace vesnaro
