#include "async_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

namespace vesnaro {
namespace asio = boost::asio;

namespace {
std::optional<std::size_t> firstDone(std::span<const Context> contexts) {
  std::size_t index = 0;
  for (const Context& ctx : contexts) {
    if (ctx.isDone()) return index;
    ++index;
  }
  return std::nullopt;
}
}  // namespace

asio::awaitable<std::optional<std::size_t>> awaitAnyOf(
    std::span<const Context> contexts, std::optional<Context::Clock::time_point> until) {
  if (auto done = firstDone(contexts)) co_return done;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  if (until) {
    timer->expires_at(*until);
  } else {
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  std::vector<Subscription> subscriptions;
  subscriptions.reserve(contexts.size());
  for (const Context& ctx : contexts) {
    // Posted, so the cancel runs on our executor after async_wait below is pending.
    subscriptions.push_back(
        ctx.onDone([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); }));
  }
  while (true) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto done = firstDone(contexts)) co_return done;
    if (!ec) co_return std::nullopt;
    // A stale cancel from a context that was done before we registered is impossible (checked
    // above), so a cancel with nothing done can only be spurious: wait again.
  }
}

asio::awaitable<std::optional<std::size_t>> Ticker::waitOf(std::span<const Context> contexts) {
  auto woke = co_await awaitAnyOf(contexts, next_);
  if (!woke) {
    auto now = Context::Clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }
  co_return woke;
}

}  // namespace vesnaro
