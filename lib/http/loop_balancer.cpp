#include "loop_balancer.hpp"

#include <algorithm>

namespace vesnaro::http {

LoopBalancer::LoopBalancer(unsigned loops, LoopBalance policy)
    : loops_(std::max(loops, 1u)),
      policy_(policy),
      slots_(std::make_unique<Slot[]>(loops_)),
      active_(loops_) {}

unsigned LoopBalancer::nextForNew() { return nextPlace_++ % active(); }

void LoopBalancer::joined(unsigned loop) {
  slots_[loop].connections.fetch_add(1, std::memory_order_relaxed);
}

void LoopBalancer::left(unsigned loop) {
  slots_[loop].connections.fetch_sub(1, std::memory_order_relaxed);
}

unsigned LoopBalancer::moveFrom(unsigned from) {
  Slot& source = slots_[from];
  if (source.surplus.load(std::memory_order_relaxed) <= 0) return from;
  if (source.surplus.fetch_sub(1, std::memory_order_relaxed) <= 0) return from;
  const unsigned active = this->active();
  unsigned to = from;
  int fewest = 0;
  for (unsigned i = 0; i < active; ++i) {
    int count = connections(i);
    if (i != from && (to == from || count < fewest)) {
      to = i;
      fewest = count;
    }
  }
  // Within the active loops a move pays only toward a loop with at least two fewer.
  if (to == from || (from < active && fewest + 1 >= connections(from))) return from;
  source.connections.fetch_sub(1, std::memory_order_relaxed);
  slots_[to].connections.fetch_add(1, std::memory_order_relaxed);
  return to;
}

void LoopBalancer::undoMove(unsigned from, unsigned to) {
  slots_[to].connections.fetch_sub(1, std::memory_order_relaxed);
  slots_[from].connections.fetch_add(1, std::memory_order_relaxed);
}

void LoopBalancer::observe(double busyCores) {
  unsigned active = this->active();
  if (busyCores > policy_.spreadAbove * active) {
    active = loops_;
    lowWindows_ = 0;
  } else if (active > 1 && busyCores < policy_.gatherBelow * (active - 1)) {
    if (++lowWindows_ >= policy_.quietWindows) {
      --active;
      lowWindows_ = 0;
    }
  } else {
    lowWindows_ = 0;
  }
  active_.store(active, std::memory_order_relaxed);
  setSurplus();
}

// Each active loop keeps at most an even share; a loop given up keeps none.
void LoopBalancer::setSurplus() {
  const unsigned active = this->active();
  int total = 0;
  for (unsigned i = 0; i < loops_; ++i) total += std::max(connections(i), 0);
  const int share = (total + static_cast<int>(active) - 1) / static_cast<int>(active);
  for (unsigned i = 0; i < loops_; ++i) {
    int count = std::max(connections(i), 0);
    int surplus = i >= active ? count : std::max(count - share, 0);
    slots_[i].surplus.store(surplus, std::memory_order_relaxed);
  }
}

}  // namespace vesnaro::http
