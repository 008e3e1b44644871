// Waiting on several cancellation contexts and a timer at once from a coroutine. Of events ready
// together the lowest index wins, and any context wins over the timer or a due tick.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "context.hpp"

namespace vesnaro {

// Index of the first context found done, or nullopt when `until` passed first. Must run on a
// strand (or a single-threaded executor): wake-ups are posted to the calling executor. The
// contexts must outlive the wait; the std::array overload keeps its own copies.
boost::asio::awaitable<std::optional<std::size_t>> awaitAnyOf(
    std::span<const Context> contexts,
    std::optional<Context::Clock::time_point> until = std::nullopt);

// g++ 12 destroys braced temporaries (and initializer lists) inside co_await expressions twice,
// so an array for a wait is built by assignment: co_await awaitAny(contextsOf(a, b)).
template <class... Contexts>
std::array<Context, sizeof...(Contexts)> contextsOf(const Contexts&... contexts) {
  std::array<Context, sizeof...(Contexts)> out;
  std::size_t i = 0;
  ((out[i++] = contexts), ...);
  return out;
}

// Taken by value so the wait keeps its own copies.
template <std::size_t N>
boost::asio::awaitable<std::optional<std::size_t>> awaitAny(
    std::array<Context, N> contexts,
    std::optional<Context::Clock::time_point> until = std::nullopt) {
  co_return co_await awaitAnyOf(contexts, until);
}

// A periodic tick: the first one period after construction, then every period; ticks missed
// while nobody waited are dropped rather than delivered in a burst. Its timer, and its
// subscriptions to the contexts, are made at the first wait and kept while later waits name the
// same contexts, so a long stream of waits costs one small operation each.
class Ticker {
 public:
  explicit Ticker(Context::Clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // nullopt on a tick; otherwise the index of the context that ended the wait. Runs on a
  // single-threaded executor, like awaitAnyOf; the Ticker must outlive the wait.
  boost::asio::awaitable<std::optional<std::size_t>> waitOf(std::span<const Context> contexts);
  template <std::size_t N>
  boost::asio::awaitable<std::optional<std::size_t>> wait(std::array<Context, N> contexts) {
    co_return co_await waitOf(contexts);
  }

 private:
  struct Waiter;
  struct Tick;

  void advance();

  Context::Clock::duration period_;
  Context::Clock::time_point next_;
  std::shared_ptr<Waiter> waiter_;  // from the first wait on
};

}  // namespace vesnaro
