// Waiting on several cancellation contexts and a timer at once from a coroutine, with no
// priority among events that are ready together.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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

// Taken by value so the wait keeps its own copies. Pass a named array: g++ 12 destroys braced
// temporaries (and initializer lists) inside co_await expressions twice.
template <std::size_t N>
boost::asio::awaitable<std::optional<std::size_t>> awaitAny(
    std::array<Context, N> contexts,
    std::optional<Context::Clock::time_point> until = std::nullopt) {
  co_return co_await awaitAnyOf(contexts, until);
}

// A periodic tick: the first one period after construction, then every period; ticks missed
// while nobody waited are dropped rather than delivered in a burst.
class Ticker {
 public:
  explicit Ticker(Context::Clock::duration period)
      : period_(period), next_(Context::Clock::now() + period) {}

  // nullopt on a tick; otherwise the index of the context that ended the wait. After stop(),
  // only a context ends the wait.
  boost::asio::awaitable<std::optional<std::size_t>> waitOf(std::span<const Context> contexts);
  template <std::size_t N>
  boost::asio::awaitable<std::optional<std::size_t>> wait(std::array<Context, N> contexts) {
    co_return co_await waitOf(contexts);
  }
  void stop() { stopped_ = true; }

 private:
  Context::Clock::duration period_;
  Context::Clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace vesnaro
