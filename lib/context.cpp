#include "context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vesnaro {

// Never destroyed: a deadline's watcher thread may still finish its context while the process
// exits, after static destructors have run.
const Error& contextCanceled() {
  static const Error& error = *new Error(Error::make("context canceled"));
  return error;
}

const Error& deadlineExceeded() {
  static const Error& error = *new Error(Error::make("context deadline exceeded"));
  return error;
}

struct Subscription::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Error> err;  // set once; done == err.has_value()
  bool settled = false;      // done and every callback has run: what waiters wait for
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // not yet run
  std::uint64_t nextId = 1;
  std::uint64_t runningId = 0;  // callback being run by firingThread
  std::thread::id firingThread;
  std::function<void()> firstLook;  // taken by the first look; empty afterwards
  std::atomic<bool> lookPending{false};

  // Marks the state done with error and runs the callbacks outside the lock.
  void finish(const Error& error) {
    std::unique_lock lock(mutex);
    if (err) return;
    err = error;
    firingThread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      runningId = it->first;
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      runningId = 0;
      changed.notify_all();
    }
    firingThread = {};
    // Waiters leave only now, so whatever they do next (even exiting) comes after the callbacks.
    settled = true;
    changed.notify_all();
  }

  void unregister(std::uint64_t id) {
    std::unique_lock lock(mutex);
    callbacks.erase(id);
    if (firingThread == std::this_thread::get_id()) return;
    changed.wait(lock, [&] { return runningId != id; });
  }
};

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (state_ && id_ != 0) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(std::make_shared<Subscription::State>()) {}

Context Context::withCancel() { return Context(); }

Context Context::withCancelOnDemand(std::function<void()> firstLook) {
  Context ctx;
  if (firstLook) {
    ctx.state_->firstLook = std::move(firstLook);
    ctx.state_->lookPending.store(true, std::memory_order_release);
  }
  return ctx;
}

// The one look that wins the flag owns firstLook, and takes it under the lock, which orders the
// look before isUnseen's read.
void Context::lookedAt() const {
  if (!state_->lookPending.load(std::memory_order_acquire)) return;
  if (!state_->lookPending.exchange(false, std::memory_order_acq_rel)) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(state_->mutex);
    fn = std::move(state_->firstLook);
    state_->firstLook = nullptr;
  }
  fn();
}

Context Context::withDeadline(Clock::time_point deadline) {
  Context ctx;
  ctx.state_->deadline = deadline;
  // The watcher holds the state until the deadline or a cancel, whichever comes first.
  std::thread([state = ctx.state_, deadline] {
    std::unique_lock lock(state->mutex);
    bool done = state->changed.wait_until(lock, deadline, [&] { return state->settled; });
    lock.unlock();
    if (!done) state->finish(deadlineExceeded());
  }).detach();
  return ctx;
}

Context Context::withTimeout(Clock::duration timeout) {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const { state_->finish(contextCanceled()); }

bool Context::isDone() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  lookedAt();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->err || !state_->deadline || Clock::now() < *state_->deadline) return state_->err;
  }
  // The watcher may not have woken yet; the deadline has passed all the same.
  state_->finish(deadlineExceeded());
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

// A copy, a subscription or a deadline watcher would each hold the state as well. With none
// left no other thread can change it, and a holder now gone looked or finished under the lock
// before it let go, so the lock orders what it did before these reads.
bool Context::isUnseen() const {
  if (state_.use_count() != 1) return false;
  std::lock_guard lock(state_->mutex);
  return state_->lookPending.load(std::memory_order_relaxed) && !state_->err;
}

Subscription Context::onDone(std::function<void()> fn) const {
  lookedAt();
  std::unique_lock lock(state_->mutex);
  if (state_->err) {
    lock.unlock();
    fn();
    return {};
  }
  std::uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return Subscription(state_, id);
}

void Context::wait() const {
  lookedAt();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->settled; });
}

bool Context::waitFor(Clock::duration timeout) const {
  lookedAt();
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->settled; });
}

}  // namespace vesnaro
