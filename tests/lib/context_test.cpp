#include "lib/context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/async_wait.hpp"

namespace vesnaro {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Context, CancelIsIdempotentAndFirstCauseWins) {
  Context ctx = Context::withCancel();
  EXPECT_FALSE(ctx.isDone());
  EXPECT_FALSE(ctx.err().has_value());
  ctx.cancel();
  ctx.cancel();
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context canceled");
  EXPECT_TRUE(ctx.err()->is(contextCanceled()));

  Context expired = Context::withTimeout(0ms);
  expired.wait();
  expired.cancel();  // too late to change the cause
  EXPECT_EQ(expired.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(expired.err()->is(deadlineExceeded()));
}

TEST(Context, CancelFromManyThreadsRunsEachCallbackOnce) {
  Context ctx = Context::withCancel();
  std::atomic<int> calls{0};
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < 10; ++i) subscriptions.push_back(ctx.onDone([&] { ++calls; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ctx.cancel(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 10);
  int late = 0;
  Subscription after = ctx.onDone([&] { ++late; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitersWakeOnlyAfterEveryCallbackRan) {
  // A waiter may exit the process at once; a callback that kills a child must have run by then.
  Context ctx = Context::withCancel();
  std::atomic<bool> callbackDone{false};
  Subscription slow = ctx.onDone([&] {
    std::this_thread::sleep_for(20ms);  // widens the window a waiter could slip through
    callbackDone = true;
  });
  std::atomic<bool> sawCallbackDone{false};
  std::thread waiter([&] {
    ctx.wait();
    sawCallbackDone = callbackDone.load();
  });
  ctx.cancel();
  waiter.join();
  EXPECT_TRUE(sawCallbackDone.load());
}

TEST(Context, ResetSubscriptionNeverRuns) {
  Context ctx = Context::withCancel();
  bool ran = false;
  Subscription subscription = ctx.onDone([&] { ran = true; });
  subscription.reset();
  ctx.cancel();
  EXPECT_FALSE(ran);
}

// The first look of each kind runs the source once, before that look answers, so a source that
// cancels at once is seen by the very look that started it; cancelling is no look.
TEST(ContextOnDemand, FirstLookOfAnyKindStartsTheSourceOnce) {
  using Look = std::function<bool(const Context&)>;
  const std::vector<std::pair<const char*, Look>> looks = {
      {"isDone", [](const Context& c) { return c.isDone(); }},
      {"err", [](const Context& c) { return c.err().has_value(); }},
      {"onDone",
       [](const Context& c) {
         bool ran = false;
         Subscription s = c.onDone([&] { ran = true; });
         return ran;
       }},
      {"wait",
       [](const Context& c) {
         c.wait();
         return true;
       }},
      {"waitFor", [](const Context& c) { return c.waitFor(0ms); }},
  };
  for (const auto& [name, look] : looks) {
    int starts = 0;
    Context* self = nullptr;
    Context ctx = Context::withCancelOnDemand([&] {
      ++starts;
      self->cancel();
    });
    self = &ctx;
    EXPECT_EQ(starts, 0) << name;
    EXPECT_TRUE(look(ctx)) << name << ": the look that started the source sees its cancel";
    EXPECT_TRUE(look(ctx)) << name;
    EXPECT_EQ(starts, 1) << name;
  }
  int starts = 0;
  Context cancelledUnseen = Context::withCancelOnDemand([&] { ++starts; });
  cancelledUnseen.cancel();
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(cancelledUnseen.isDone());
  EXPECT_EQ(starts, 1);
}

TEST(ContextOnDemand, UnseenOnlyWhileNothingElseHoldsOrSawIt) {
  int starts = 0;
  auto fresh = [&] { return Context::withCancelOnDemand([&] { ++starts; }); };
  EXPECT_TRUE(fresh().isUnseen());
  EXPECT_FALSE(Context::withCancel().isUnseen()) << "no first look to keep";
  Context copied = fresh();
  {
    Context copy = copied;
    EXPECT_FALSE(copied.isUnseen()) << "a copy could look or wait on it";
  }
  EXPECT_TRUE(copied.isUnseen()) << "the copy is gone";
  Context subscribed = fresh();
  {
    Subscription subscription = subscribed.onDone([] {});
    EXPECT_FALSE(subscribed.isUnseen());
  }
  EXPECT_FALSE(subscribed.isUnseen()) << "registering looked at it";
  Context cancelled = fresh();
  cancelled.cancel();
  EXPECT_FALSE(cancelled.isUnseen());
  EXPECT_EQ(starts, 1) << "asking runs no first look";
}

TEST(ContextOnDemand, LooksFromManyThreadsStartTheSourceOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> starts{0};
    Context ctx = Context::withCancelOnDemand([&] { ++starts; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)ctx.isDone(); });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(starts.load(), 1) << "round " << round;
  }
}

TEST(Context, DeadlineWakesPlainThreadWaiters) {
  Context ctx = Context::withTimeout(20ms);
  EXPECT_FALSE(ctx.waitFor(0ms));
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  ASSERT_TRUE(ctx.deadline().has_value());
}

// Runs one coroutine on a single-threaded loop and returns what it produced.
template <class T, class Make>
T runOnLoop(Make make) {
  asio::io_context loop;
  T out{};
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> { out = co_await make(); }, asio::detached);
  loop.run();
  return out;
}

TEST(AwaitAny, ReportsWhichContextEndedTheWait) {
  Context first = Context::withCancel();
  Context second = Context::withCancel();
  std::thread canceller([&] { second.cancel(); });
  auto woke = runOnLoop<std::optional<std::size_t>>(
      [&] { return awaitAny(std::array<Context, 2>{first, second}); });
  canceller.join();
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(*woke, 1u);
}

TEST(AwaitAny, AlreadyDoneContextReturnsAtOnceAndTimeoutReturnsNullopt) {
  Context done = Context::withCancel();
  done.cancel();
  auto woke = runOnLoop<std::optional<std::size_t>>(
      [&] { return awaitAny(std::array<Context, 1>{done}, Context::Clock::now() + 1h); });
  EXPECT_EQ(woke, std::optional<std::size_t>(0));

  Context idle = Context::withCancel();
  auto timedOut = runOnLoop<std::optional<std::size_t>>(
      [&] { return awaitAny(std::array<Context, 1>{idle}, Context::Clock::now() + 1ms); });
  EXPECT_FALSE(timedOut.has_value());
}

TEST(Ticker, TicksUntilAContextEnds) {
  Context stop = Context::withCancel();
  int ticks = runOnLoop<int>([&]() -> asio::awaitable<int> {
    Ticker ticker(1ms);
    int count = 0;
    std::array<Context, 1> endings{stop};
    while (!(co_await ticker.wait(endings))) {
      if (++count == 3) stop.cancel();
    }
    co_return count;
  });
  EXPECT_EQ(ticks, 3);
}

// A ticker keeps its subscriptions from one wait to the next; a wait on other contexts must see
// those end, and not the ones of the wait before. The second cancel comes while the wait runs (a
// pause lets the coroutine get there first); the period is far longer than the pause.
TEST(Ticker, AWaitOnOtherContextsEndsWithThose) {
  Context first = Context::withCancel();
  Context second = Context::withCancel();
  std::thread canceller;
  auto woke =
      runOnLoop<std::optional<std::size_t>>([&]() -> asio::awaitable<std::optional<std::size_t>> {
        Ticker ticker(5s);
        const std::array<Context, 1> before{first};
        const std::array<Context, 2> after{Context(), second};
        canceller = std::thread([&] { first.cancel(); });
        if (co_await ticker.waitOf(before) != std::optional<std::size_t>(0)) co_return std::nullopt;
        canceller.join();
        canceller = std::thread([&] {
          std::this_thread::sleep_for(50ms);
          second.cancel();
        });
        co_return co_await ticker.waitOf(after);
      });
  canceller.join();
  EXPECT_EQ(woke, std::optional<std::size_t>(1));
}

// After a stall of many periods one tick is due at once and the rest were dropped: the ticks
// that follow keep a full period apart instead of coming in a burst. Only a lower bound on the
// time is checked, which a slow machine cannot break.
TEST(Ticker, TicksMissedDuringAStallAreDroppedNotBurst) {
  constexpr auto kPeriod = 20ms;
  constexpr int kAfterStall = 4;
  auto spaced =
      runOnLoop<Context::Clock::duration>([&]() -> asio::awaitable<Context::Clock::duration> {
        Ticker ticker(kPeriod);
        std::array<Context, 1> none{Context()};
        std::this_thread::sleep_for(20 * kPeriod);  // the loop is stalled: twenty ticks missed
        auto stallEnded = Context::Clock::now();
        if (co_await ticker.wait(none)) co_return Context::Clock::duration::zero();  // the due one
        for (int i = 0; i < kAfterStall; ++i) {
          if (co_await ticker.wait(none)) co_return Context::Clock::duration::zero();
        }
        co_return Context::Clock::now() - stallEnded;
      });
  EXPECT_GE(spaced, kAfterStall * kPeriod);
}

}  // namespace
}  // namespace vesnaro
