/*
 * Measures how much of each window of at least kWindow a loop's thread spent on the CPU, and picks
 * loops from such figures. The loop's thread samples and publishes through atomics that other
 * threads read with busy(); the placement functions look only at the LoopState values they are
 * given.
 */
#include "loop_load.hpp"

#include <time.h>

#include <algorithm>

namespace vesnaro::http {

namespace {

std::int64_t threadCpuNs() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void LoopLoad::sample(Clock::time_point now) {
  // Most calls end here, before the thread's clock costs a system call.
  if (started_ && now - windowStart_ < kWindow) return;
  sample(now, threadCpuNs());
}

void LoopLoad::sample(Clock::time_point now, std::int64_t threadCpuNs) {
  if (!started_) {
    started_ = true;
    windowStart_ = now;
    windowStartCpu_ = threadCpuNs;
    return;
  }
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - windowStart_);
  if (wall < kWindow) return;
  // Clamped at 0 because threadCpuNs() returns 0 when the clock fails; 3 ms of CPU in a 5 ms
  // window gives 600.
  const std::int64_t used = std::max<std::int64_t>(threadCpuNs - windowStartCpu_, 0);
  const auto share = std::min<std::int64_t>(used * kFull / wall.count(), kFull);
  busy_.store(static_cast<unsigned>(share), std::memory_order_relaxed);
  closedAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  windowStart_ = now;
  windowStartCpu_ = threadCpuNs;
  ++windowsClosed_;
}

unsigned LoopLoad::busy(Clock::time_point now) const {
  const Clock::rep closed = closedAt_.load(std::memory_order_relaxed);
  // 0 means that no window has closed yet.
  if (closed == 0) return 0;
  if (now - Clock::time_point(Clock::duration(closed)) > kStaleAfter) return 0;
  return busy_.load(std::memory_order_relaxed);
}

bool LoopLoad::takeShedTurn() {
  // 8 connections give 0, raised to 1; 64 give 4; 200 give 12, cut to 8.
  const std::size_t perWindow = std::clamp<std::size_t>(connections() / 16, 1, 8);
  if (shedWindow_ != windowsClosed_) {
    shedWindow_ = windowsClosed_;
    shedInWindow_ = 0;
  }
  if (shedInWindow_ >= perWindow) return false;
  ++shedInWindow_;
  return true;
}

std::size_t loopForNewConnection(std::span<const LoopState> loops) {
  // With no loops the answer is still 0, so the caller must have at least one.
  std::size_t fewest = 0;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    if (loops[i].busy < kRoomBelow && loops[i].connections < kFillConnections) return i;
    if (loops[i].connections < loops[fewest].connections) fewest = i;
  }
  return fewest;
}

std::optional<std::size_t> loopToMoveTo(std::span<const LoopState> loops, std::size_t from) {
  const unsigned own = loops[from].busy;
  if (own >= kSaturatedFrom) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (i != from && loops[i].busy < kRoomBelow) return i;
    }
  } else if (own >= kAwakeFrom && own < kRoomBelow) {
    // Looks only at loops before from, so two awake loops cannot pass connections back and forth.
    for (std::size_t i = 0; i < from; ++i) {
      if (loops[i].busy >= kAwakeFrom && loops[i].busy < kRoomBelow) return i;
    }
  }
  return std::nullopt;
}

}  // namespace vesnaro::http
