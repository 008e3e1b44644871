// LoopBalancer: how many of a server's event loops serve its connections, and which connection
// moves where at its next request boundary. A load that leaves loops idle costs a sleep and a
// wake-up per request on each of them; gathered onto fewer loops it costs neither, until those
// loops run out of room.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vesnaro::http {

struct LoopBalance {
  // A loop is given up when the busy cores measured would keep one loop less at most this busy
  // each (1.0 is a whole core).
  double gatherBelow = 0.9;
  // Every loop serves again once the active ones are busier than this each.
  double spreadAbove = 0.95;
  // Windows in a row that must ask for a loop less before one is given up.
  unsigned quietWindows = 2;
  // A load that would keep one loop less at most this busy each is tried there: loops that
  // sleep less do more with each core, so such a load may well fit. The trial is kept when the
  // requests answered per second stay at keepRate of those before it, and undone otherwise.
  double tryBelow = 1.05;
  double keepRate = 0.97;
  // On a count of loops a kept trial chose, one loop more is tried this often (in windows): the
  // busy share cannot tell there whether the load has grown.
  unsigned probeEvery = 40;
};

class LoopBalancer {
 public:
  explicit LoopBalancer(unsigned loops, LoopBalance policy = {});

  unsigned loops() const { return loops_; }
  unsigned active() const { return active_.load(std::memory_order_relaxed); }
  int connections(unsigned loop) const {
    return slots_[loop].connections.load(std::memory_order_relaxed);
  }

  // The loop for the next new connection: the active loops take turns. Called from one thread
  // only.
  unsigned nextForNew();
  // A connection made on the loop, and one that ended there.
  void joined(unsigned loop);
  void left(unsigned loop);

  // A request answered on the loop, counted on that loop's thread.
  void countServed(unsigned loop) {
    std::atomic<std::uint64_t>& served = slots_[loop].served;
    served.store(served.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // At a request boundary of a connection on loop from: the loop it should move to, counted
  // there already, or from itself. Cheap while no move is wanted: reads of a line that changes
  // once a window.
  unsigned moveFrom(unsigned from);
  // A move that moveFrom chose could not be made.
  void undoMove(unsigned from, unsigned to);

  // Takes one window's measure, the cores the server kept busy over its length, and sets the
  // active loops and how many connections each loop should give away. Called from one thread
  // only.
  void observe(double busyCores, double seconds);

 private:
  struct alignas(64) Slot {
    std::atomic<int> connections{0};
    std::atomic<int> surplus{0};           // connections that should leave at their next boundary
    std::atomic<std::uint64_t> served{0};  // request boundaries; written by the loop's thread
  };
  // A count of loops on trial, against the rate before it.
  struct Trial {
    unsigned from = 0;  // the count before; 0 while no trial runs
    double rateBefore = 0;
    double rateSum = 0;
    unsigned windows = 0;  // measured so far; the first after the change is not
  };

  double takeRate(double seconds);
  unsigned decide(unsigned active, double busyCores, double rate);
  void startTrial(unsigned active, double rate);
  unsigned endTrialWindow(unsigned active, double rate);
  void setSurplus();

  const unsigned loops_;
  const LoopBalance policy_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<unsigned> active_;
  // Below: the observing thread's alone.
  unsigned lowWindows_ = 0;
  unsigned nextPlace_ = 0;
  std::uint64_t servedBefore_ = 0;
  std::uint64_t windowRequests_ = 0;
  double lastRate_ = 0;
  Trial trial_;
  double keptRate_ = 0;  // the rate a kept trial ran at; 0 while the busy share alone decides
  unsigned keptFor_ = 0;
  unsigned backoff_ = 0;  // windows before a trial may start again
  unsigned nextBackoff_;
};

}  // namespace vesnaro::http
