// LoopBalancer: how many of a server's event loops serve its connections, and which connection
// moves where at its next request boundary. A load that leaves loops idle costs a sleep and a
// wake-up per request on each of them; gathered onto fewer loops it costs neither, until those
// loops run out of room.
#pragma once

#include <atomic>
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

  // At a request boundary of a connection on loop from: the loop it should move to, counted
  // there already, or from itself. Cheap while no move is wanted: two reads of lines that
  // change only once a window.
  unsigned moveFrom(unsigned from);
  // A move that moveFrom chose could not be made.
  void undoMove(unsigned from, unsigned to);

  // Takes one window's measure of the cores the server kept busy, sets the active loops and
  // how many connections each loop should give away. Called from one thread only.
  void observe(double busyCores);

 private:
  struct alignas(64) Slot {
    std::atomic<int> connections{0};
    std::atomic<int> surplus{0};  // connections that should leave at their next boundary
  };

  void setSurplus();

  const unsigned loops_;
  const LoopBalance policy_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<unsigned> active_;
  unsigned lowWindows_ = 0;
  unsigned nextPlace_ = 0;
};

}  // namespace vesnaro::http
