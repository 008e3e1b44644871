// Interrupt notification: binds SIGINT (on Windows Ctrl+C, Ctrl+Break and the console's close)
// to a context for as long as a registration holds.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <memory>
#include <thread>

#include "context.hpp"
#include "error.hpp"

namespace vesnaro {

// While it holds, every SIGINT cancels the target (so the first one decides and later ones are
// absorbed); once released, SIGINT has its earlier disposition again. One at a time per process.
class InterruptRegistration {
 public:
  static Result<std::shared_ptr<InterruptRegistration>> arm(Context target);
  ~InterruptRegistration();
  InterruptRegistration(const InterruptRegistration&) = delete;
  InterruptRegistration& operator=(const InterruptRegistration&) = delete;

  // Ends the registration; safe from any thread and more than once. Leaves the target as is.
  void release();

 private:
  InterruptRegistration() = default;
  void watch(int wakeFd);

  Context target_;
#ifndef _WIN32
  struct sigaction previous_{};  // restored by release()
#endif
  std::thread watcher_;  // cancels target_ for each interrupt the handler passes on
  std::atomic<bool> released_{false};
};

}  // namespace vesnaro
