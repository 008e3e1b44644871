// LoopLoad: how busy one event loop's thread has been lately and how many connections it holds,
// so a server can keep its connections on as few loops as the load needs. A loop that is
// not saturated batches the events of many connections into one wake-up; spread thinly, every
// loop sleeps and wakes for nearly every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vesnaro::http {

class LoopLoad {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kFull = 1000;  // busy figure of a thread that never slept
  static constexpr std::chrono::milliseconds kWindow{5};
  // A figure older than this describes a loop that has finished no request since: not busy.
  static constexpr std::chrono::milliseconds kStaleAfter{4 * kWindow};

  // On the loop's own thread, at a moment of its choice (a finished request): closes the
  // window once it has lasted kWindow, with the thread's own CPU clock.
  void sample(Clock::time_point now);
  // The same with that clock read by the caller, in nanoseconds.
  void sample(Clock::time_point now, std::int64_t threadCpuNs);

  // From any thread: thousandths of the last closed window the thread spent running.
  unsigned busy(Clock::time_point now) const;
  // On the loop's thread: true a few times for each closed window (a sixteenth of the loop's
  // connections, at least 1, at most 8), so a saturated loop hands connections on gradually
  // and sees the effect in the next window.
  bool takeShedTurn();

  void addConnection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void removeConnection() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }

 private:
  // Written by the loop's thread only.
  Clock::time_point windowStart_{};
  std::int64_t windowStartCpu_ = 0;
  bool started_ = false;
  std::uint64_t windowsClosed_ = 0;
  std::uint64_t shedWindow_ = 0;
  std::size_t shedInWindow_ = 0;

  std::atomic<unsigned> busy_{0};
  std::atomic<Clock::rep> closedAt_{0};  // steady ticks when busy_ was last written
  std::atomic<std::size_t> connections_{0};
};

// What a placement looks at of each loop.
struct LoopState {
  unsigned busy = 0;
  std::size_t connections = 0;
};

// Loops fill in order. One at or above kSaturatedFrom hands kept-alive connections to the first
// other loop below kRoomBelow. One awake (at least kAwakeFrom) but below kRoomBelow gives them
// to an earlier loop in the same state, where their requests join others in the same wake-ups;
// a loop barely awake keeps them, since a move costs the next request a hop between threads and
// pays only while requests keep coming. Between the marks a loop keeps what it has, so moves
// settle rather than swing.
constexpr unsigned kSaturatedFrom = 900;
constexpr unsigned kRoomBelow = 700;
constexpr unsigned kAwakeFrom = 300;
// New connections fill a loop with room up to this many before the next loop is opened; past
// that on every loop, they go where there are fewest.
constexpr std::size_t kFillConnections = 256;

// The loop a new connection joins: the first with room, else the one holding fewest.
std::size_t loopForNewConnection(std::span<const LoopState> loops);
// Where a kept-alive connection of loop `from` should move between requests, if anywhere.
std::optional<std::size_t> loopToMoveTo(std::span<const LoopState> loops, std::size_t from);

}  // namespace vesnaro::http
