// Cancellation contexts: a shared "stop now" signal with an optional deadline, safe to raise
// from any thread and any number of times. Coroutine waiting lives in async_wait.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "error.hpp"

namespace vesnaro {

// The error of a context cancelled by cancel(): "context canceled".
const Error& contextCanceled();
// The error of a context whose deadline passed first: "context deadline exceeded".
const Error& deadlineExceeded();

class Context;

// Keeps a done-callback registered; destroying it unregisters, and once the destructor has
// returned the callback is neither running nor will it run.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void reset();

 private:
  friend class Context;
  struct State;
  Subscription(std::shared_ptr<State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// A handle; copies share one signal. A default-constructed Context is never done.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();
  static Context withCancel();
  // A hook for lazy sources: a cancellable context whose source of cancellation costs something
  // to watch, so it is watched only once code looks. firstLook runs once, on the thread of the
  // first isDone, err, onDone, wait or waitFor, before that call answers; cancel() alone never
  // runs it. The server's request context starts its socket read here.
  static Context withCancelOnDemand(std::function<void()> firstLook);
  static Context withDeadline(Clock::time_point deadline);
  static Context withTimeout(Clock::duration timeout);

  // Idempotent; the first of cancel() and the deadline decides err().
  void cancel() const;
  bool isDone() const;
  // Absent while not done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // True for a context from withCancelOnDemand that this handle alone holds and that is neither
  // done nor looked at: nothing can have seen it, so its maker may use it again in place of a new
  // one with the same first look.
  bool isUnseen() const;

  // Runs fn once when the context is done: at once, on this thread, if it already is;
  // otherwise on the thread that cancels or on the deadline's watcher thread. fn must not
  // block and must not destroy its own Subscription.
  Subscription onDone(std::function<void()> fn) const;

  // Blocks a plain thread until done.
  void wait() const;
  // Blocks until done or the timeout passes; true when done.
  bool waitFor(Clock::duration timeout) const;

  // Whether both are handles of one signal.
  friend bool operator==(const Context& a, const Context& b) { return a.state_ == b.state_; }

 private:
  void lookedAt() const;

  std::shared_ptr<Subscription::State> state_;
};

}  // namespace vesnaro
