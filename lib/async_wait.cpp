#include "async_wait.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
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

// What a Ticker keeps between waits. The subscriptions' callbacks run on the thread that ends a
// context and only post the cancel: the timer belongs to the executor. They hold the waiter by
// address, which stays valid while they run, since a subscription's end waits for its callback.
struct Ticker::Waiter : std::enable_shared_from_this<Waiter> {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}

  void subscribe(std::span<const Context> wanted) {
    if (std::equal(contexts.begin(), contexts.end(), wanted.begin(), wanted.end())) return;
    subscriptions.clear();
    contexts.assign(wanted.begin(), wanted.end());
    subscriptions.reserve(contexts.size());
    for (const Context& ctx : contexts) {
      subscriptions.push_back(ctx.onDone([this] {
        if (std::shared_ptr<Waiter> self = weak_from_this().lock()) {
          asio::post(self->timer.get_executor(), [self] { self->timer.cancel(); });
        }
      }));
    }
  }

  asio::steady_timer timer;
  std::vector<Context> contexts;  // those subscribed to
  std::vector<Subscription> subscriptions;
};

// The timer's completion: a done context wins over a tick, and a cancel with nothing done (one
// posted by a context of an earlier wait) waits again.
struct Ticker::Tick {
  Ticker* ticker;  // alive: its owner waits for this very completion
  std::shared_ptr<Waiter> waiter;
  asio::any_completion_handler<void(std::optional<std::size_t>)> handler;

  void operator()(boost::system::error_code ec) {
    if (auto done = firstDone(waiter->contexts)) return std::move(handler)(done);
    if (!ec) {
      ticker->advance();
      return std::move(handler)(std::nullopt);
    }
    Waiter& w = *waiter;
    w.timer.async_wait(std::move(*this));
  }
};

Ticker::Ticker(Context::Clock::duration period)
    : period_(period), next_(Context::Clock::now() + period) {}

Ticker::~Ticker() = default;

void Ticker::advance() {
  auto now = Context::Clock::now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
}

asio::awaitable<std::optional<std::size_t>> Ticker::waitOf(std::span<const Context> contexts) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::size_t>)>(
      [this, contexts](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        if (auto done = firstDone(contexts)) {
          asio::post(executor,
                     [handler = std::move(handler), done]() mutable { std::move(handler)(done); });
          return;
        }
        if (!waiter_) waiter_ = std::make_shared<Waiter>(executor);
        waiter_->subscribe(contexts);
        waiter_->timer.expires_at(next_);
        waiter_->timer.async_wait(Tick{this, waiter_, std::move(handler)});
      },
      asio::use_awaitable);
}

}  // namespace vesnaro
