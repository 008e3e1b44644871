#include "loop_balancer.hpp"

#include <algorithm>

namespace vesnaro::http {

namespace {

constexpr unsigned kTrialWindows = 3;      // measured, after the one in which connections move
constexpr unsigned kFirstBackoff = 20;     // windows after a trial undone
constexpr unsigned kMaxBackoff = 20 * 32;  // doubled for each one undone in a row, up to this
// Fewer requests in a window say little of a rate: a few long downloads, or a trickle.
constexpr std::uint64_t kTrialRequests = 1000;

}  // namespace

LoopBalancer::LoopBalancer(unsigned loops, LoopBalance policy)
    : loops_(std::max(loops, 1u)),
      policy_(policy),
      slots_(std::make_unique<Slot[]>(loops_)),
      active_(loops_),
      nextBackoff_(kFirstBackoff) {}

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

void LoopBalancer::observe(double busyCores, double seconds) {
  const double rate = takeRate(seconds);
  unsigned active = this->active();
  if (backoff_ > 0) --backoff_;
  active = trial_.from != 0 ? endTrialWindow(active, rate) : decide(active, busyCores, rate);
  lastRate_ = rate;
  active_.store(active, std::memory_order_relaxed);
  setSurplus();
}

double LoopBalancer::takeRate(double seconds) {
  std::uint64_t served = 0;
  for (unsigned i = 0; i < loops_; ++i) served += slots_[i].served.load(std::memory_order_relaxed);
  windowRequests_ = served - servedBefore_;
  const double rate = seconds > 0 ? static_cast<double>(windowRequests_) / seconds : 0;
  servedBefore_ = served;
  return rate;
}

unsigned LoopBalancer::decide(unsigned active, double busyCores, double rate) {
  const bool kept = keptRate_ > 0;
  auto settle = [this](unsigned count) {
    lowWindows_ = 0;
    keptRate_ = 0;
    return count;
  };
  // On a kept trial the loops are about as busy as they can be; only a rate that falls says
  // the load has outgrown them.
  if (busyCores > policy_.spreadAbove * active && (!kept || rate < policy_.keepRate * keptRate_)) {
    return settle(loops_);
  }
  if (active > 1 && busyCores < policy_.gatherBelow * (active - 1)) {
    return ++lowWindows_ < policy_.quietWindows ? active : settle(active - 1);
  }
  if (!kept && active > 1 && backoff_ == 0 && windowRequests_ >= kTrialRequests &&
      busyCores < policy_.tryBelow * (active - 1)) {
    if (++lowWindows_ < policy_.quietWindows) return active;
    lowWindows_ = 0;
    startTrial(active, rate);
    return active - 1;
  }
  lowWindows_ = 0;
  if (kept && active < loops_ && ++keptFor_ >= policy_.probeEvery) {
    startTrial(active, rate);
    return active + 1;
  }
  return active;
}

void LoopBalancer::startTrial(unsigned active, double rate) {
  trial_ = Trial{active, lastRate_ > 0 ? (lastRate_ + rate) / 2 : rate, 0, 0};
  keptFor_ = 0;
}

// A loop less is kept when it answers about as fast; a loop more only when clearly faster.
unsigned LoopBalancer::endTrialWindow(unsigned active, double rate) {
  if (trial_.windows++ == 0) return active;
  trial_.rateSum += rate;
  if (trial_.windows <= kTrialWindows) return active;
  const double during = trial_.rateSum / kTrialWindows;
  const Trial ended = trial_;
  trial_ = Trial{};
  if (active < ended.from) {
    if (during >= policy_.keepRate * ended.rateBefore) {
      keptRate_ = during;
      nextBackoff_ = kFirstBackoff;
      return active;
    }
    backoff_ = nextBackoff_;
    nextBackoff_ = std::min(nextBackoff_ * 2, kMaxBackoff);
    return ended.from;
  }
  if (during * policy_.keepRate > ended.rateBefore) {
    keptRate_ = 0;
    backoff_ = nextBackoff_;  // not straight back down to where it came from
    return active;
  }
  return ended.from;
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
