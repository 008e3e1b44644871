#include "lib/http/loop_balancer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vesnaro::http {
namespace {

struct LoadCase {
  const char* name;
  std::vector<double> busyCores;  // one per window
  std::vector<unsigned> rates;    // requests answered in each window; 1000 each when empty
  std::vector<unsigned> active;   // after each window
};

// Four loops, the default policy: a loop goes after two quiet windows in a row, all come back
// after one saturated window, and a load near the edge is tried on a loop less.
const LoadCase kLoadCases[] = {
    {"light_load_gathers_one_loop_per_two_windows",
     {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
     {},
     {4, 3, 3, 2, 2, 1, 1}},
    {"one_quiet_window_is_not_enough", {1.0, 3.3, 1.0, 3.3}, {}, {4, 4, 4, 4}},
    {"load_that_fits_two_loops_stops_there",
     {1.6, 1.6, 1.6, 1.6, 1.6, 1.6},
     {},
     {4, 3, 3, 2, 2, 2}},
    {"a_busy_load_keeps_every_loop", {3.3, 3.3, 3.3}, {}, {4, 4, 4}},
    {"saturating_fewer_loops_spreads_over_all_at_once",
     {0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.99},
     {},
     {4, 3, 3, 2, 2, 1, 4}},
    {"between_the_thresholds_holds", {0.5, 0.5, 0.5, 0.5, 1.85, 1.85}, {}, {4, 3, 3, 2, 2, 2}},
    // Near the edge: tried on three loops, one window for the moves, three measured.
    {"a_loop_less_that_answers_as_fast_is_kept",
     {3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0},
     {1000, 1000, 1000, 990, 980, 990, 1000, 1000},
     {4, 3, 3, 3, 3, 3, 3, 3}},
    {"a_loop_less_that_answers_slower_is_undone_and_not_tried_again_soon",
     {3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0},
     {1000, 1000, 1000, 900, 900, 900, 1000, 1000, 1000},
     {4, 3, 3, 3, 3, 4, 4, 4, 4}},
    {"a_kept_trial_spreads_once_its_rate_falls",
     {3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0},
     {1000, 1000, 1000, 1000, 1000, 1000, 1000, 900},
     {4, 3, 3, 3, 3, 3, 3, 4}},
    {"a_few_long_requests_are_never_tried_on_a_loop_less",
     {3.0, 3.0, 3.0, 3.0, 3.0, 3.0},
     {20, 20, 20, 20, 20, 20},
     {4, 4, 4, 4, 4, 4}},
    {"a_kept_trial_gathers_on_when_the_load_drops",
     {3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 1.0, 1.0},
     {},
     {4, 3, 3, 3, 3, 3, 3, 2}},
};

// Counts requests as the loops' request boundaries would, then ends the window.
void observe(LoopBalancer& balancer, double busyCores, unsigned requests) {
  for (unsigned i = 0; i < requests; ++i) balancer.countServed(i % balancer.loops());
  balancer.observe(busyCores, 1.0);
}

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, ActiveLoopsFollowTheLoad) {
  LoopBalancer balancer(4);
  const LoadCase& c = GetParam();
  ASSERT_EQ(c.busyCores.size(), c.active.size());
  EXPECT_EQ(balancer.active(), 4u);
  for (std::size_t i = 0; i < c.busyCores.size(); ++i) {
    observe(balancer, c.busyCores[i], c.rates.empty() ? 1000 : c.rates[i]);
    EXPECT_EQ(balancer.active(), c.active[i]) << "after window " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On a kept trial the busy share says nothing; a loop more is tried now and then, and kept only
// when it answers clearly faster.
TEST(LoopTrials, KeptCountTriesALoopMoreNowAndThen) {
  LoopBalance policy;
  policy.probeEvery = 5;
  LoopBalancer balancer(4, policy);
  for (int i = 0; i < 6; ++i) observe(balancer, 3.0, 1000);
  ASSERT_EQ(balancer.active(), 3u);
  for (int i = 0; i < 4; ++i) observe(balancer, 3.0, 1000);
  EXPECT_EQ(balancer.active(), 3u);
  observe(balancer, 3.0, 1000);
  EXPECT_EQ(balancer.active(), 4u);  // the probe
  for (int i = 0; i < 4; ++i) observe(balancer, 3.0, 1010);
  EXPECT_EQ(balancer.active(), 3u);  // no faster: back
  for (int i = 0; i < 5; ++i) observe(balancer, 3.0, 1000);
  ASSERT_EQ(balancer.active(), 4u);
  for (int i = 0; i < 4; ++i) observe(balancer, 3.0, 1200);
  EXPECT_EQ(balancer.active(), 4u);  // the load grew: kept
}

void place(LoopBalancer& balancer) { balancer.joined(balancer.nextForNew()); }

void gather(LoopBalancer& balancer, unsigned to) {
  while (balancer.active() > to) balancer.observe(0, 1.0);
}

// Moves every connection it can from each loop, as its request boundaries would.
void moveAll(LoopBalancer& balancer) {
  for (bool moved = true; moved;) {
    moved = false;
    for (unsigned from = 0; from < balancer.loops(); ++from) {
      moved = balancer.moveFrom(from) != from || moved;
    }
  }
}

std::vector<int> counts(const LoopBalancer& balancer) {
  std::vector<int> out;
  for (unsigned i = 0; i < balancer.loops(); ++i) out.push_back(balancer.connections(i));
  return out;
}

TEST(LoopMoves, NewConnectionsTakeTurnsAmongTheActiveLoops) {
  LoopBalancer balancer(4);
  for (int i = 0; i < 8; ++i) place(balancer);
  EXPECT_EQ(counts(balancer), (std::vector<int>{2, 2, 2, 2}));
  gather(balancer, 2);
  for (int i = 0; i < 4; ++i) place(balancer);
  EXPECT_EQ(counts(balancer), (std::vector<int>{4, 4, 2, 2}));
  balancer.left(3);
  EXPECT_EQ(balancer.connections(3), 1);
}

TEST(LoopMoves, LoopsGivenUpEmptyOntoTheFewestAndNoFurther) {
  LoopBalancer balancer(4);
  for (int i = 0; i < 9; ++i) place(balancer);  // 3, 2, 2, 2
  for (unsigned from = 0; from < 4; ++from) EXPECT_EQ(balancer.moveFrom(from), from);
  gather(balancer, 3);
  EXPECT_EQ(balancer.moveFrom(3), 1u);  // loop 0 has more already
  moveAll(balancer);
  EXPECT_EQ(counts(balancer), (std::vector<int>{3, 3, 3, 0}));
  gather(balancer, 1);
  moveAll(balancer);
  EXPECT_EQ(counts(balancer), (std::vector<int>{9, 0, 0, 0}));
  // Nothing moves again until a window asks for it.
  for (unsigned from = 0; from < 4; ++from) EXPECT_EQ(balancer.moveFrom(from), from);
}

TEST(LoopMoves, SpreadingEvensTheLoadOutFromOneLoop) {
  LoopBalancer balancer(4);
  gather(balancer, 1);
  for (int i = 0; i < 10; ++i) place(balancer);
  balancer.observe(1.0, 1.0);  // one saturated loop
  ASSERT_EQ(balancer.active(), 4u);
  moveAll(balancer);
  std::vector<int> spread = counts(balancer);
  EXPECT_EQ(spread[0], 3);
  EXPECT_EQ(spread[0] + spread[1] + spread[2] + spread[3], 10);
  for (int count : spread) EXPECT_GE(count, 2);
}

TEST(LoopMoves, UndoneMoveCountsTheConnectionWhereItStayed) {
  LoopBalancer balancer(2);
  place(balancer);
  place(balancer);
  gather(balancer, 1);
  ASSERT_EQ(balancer.moveFrom(1), 0u);
  balancer.undoMove(1, 0);
  EXPECT_EQ(counts(balancer), (std::vector<int>{1, 1}));
  // The surplus was spent on the failed move; the next window asks again.
  EXPECT_EQ(balancer.moveFrom(1), 1u);
  balancer.observe(0, 1.0);
  EXPECT_EQ(balancer.moveFrom(1), 0u);
}

TEST(LoopMoves, OneLoopNeverMoves) {
  LoopBalancer balancer(1);
  place(balancer);
  balancer.observe(0, 1.0);
  balancer.observe(0, 1.0);
  EXPECT_EQ(balancer.active(), 1u);
  EXPECT_EQ(balancer.moveFrom(0), 0u);
}

}  // namespace
}  // namespace vesnaro::http
