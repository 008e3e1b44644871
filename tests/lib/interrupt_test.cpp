/*
 * Sends real SIGINTs to the test process to pin down how an armed registration turns an interrupt
 * into a cancelled context and what release puts back. The disposition of SIGINT belongs to the
 * whole process, so the tests read it directly and end with the default in place for whatever runs
 * next. Death by signal is checked in a child process.
 */
#include "lib/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vesnaro {
namespace {

using namespace std::chrono_literals;

// sighandler_t is glibc's name only.
decltype(sigaction::sa_handler) currentDisposition() {
  // With a null new action, sigaction only reports the current one. The struct keyword is needed
  // because a function shares the name.
  struct sigaction now{};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

TEST(InterruptRegistration, EveryInterruptWhileArmedCancelsAndTheProcessLivesOn) {
  Context target = Context::withCancel();
  auto reg = InterruptRegistration::arm(target);
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // The cancel may arrive from another thread, hence the wait of up to five seconds.
  ASSERT_TRUE(target.waitFor(5s));
  EXPECT_EQ(target.err()->message(), "context canceled");
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // absorbed
  (*reg)->release();
  (*reg)->release();
  EXPECT_EQ(currentDisposition(), SIG_DFL);
}

TEST(InterruptRegistration, ReleaseLeavesTheTargetAndRestoresTheEarlierDisposition) {
  ::signal(SIGINT, SIG_IGN);
  Context target = Context::withCancel();
  {
    auto reg = InterruptRegistration::arm(target);
    ASSERT_TRUE(reg) << reg.error().message();
    EXPECT_NE(currentDisposition(), SIG_IGN);
    (*reg)->release();
    EXPECT_EQ(currentDisposition(), SIG_IGN);
  }
  ::signal(SIGINT, SIG_DFL);
  // Release must detach from the context without cancelling it.
  EXPECT_FALSE(target.isDone());
}

TEST(InterruptRegistration, ReleasesFromSeveralThreadsAtOnceEndItOnce) {
  Context target = Context::withCancel();
  auto reg = InterruptRegistration::arm(target);
  ASSERT_TRUE(reg) << reg.error().message();
  // Both threads hold a share, so the registration outlives whichever release finishes first.
  std::shared_ptr<InterruptRegistration> shared = *reg;
  std::thread other([shared] { shared->release(); });
  shared->release();
  other.join();
  EXPECT_EQ(currentDisposition(), SIG_DFL);
  EXPECT_FALSE(target.isDone());
}

TEST(InterruptRegistrationDeathTest, AfterReleaseAnInterruptEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means arming failed and 0 means the signal did not kill; both fail the
  // expectation.
  EXPECT_EXIT(
      {
        auto reg = InterruptRegistration::arm(Context::withCancel());
        if (!reg) std::_Exit(3);
        (*reg)->release();
        ::raise(SIGINT);  // delivered to this thread before raise returns
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace vesnaro
