// Where connections go among the event loops, and how a loop's busy figure is measured.
#include "lib/http/loop_load.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vesnaro::http {
namespace {

using namespace std::chrono_literals;

// Each loops entry is the busy figure in thousandths, then the connection count; expected is an
// index into that list.
struct NewConnectionCase {
  const char* name;
  std::vector<LoopState> loops;
  std::size_t expected;
};

class NewConnectionPlacement : public ::testing::TestWithParam<NewConnectionCase> {};

TEST_P(NewConnectionPlacement, FillsTheFirstLoopWithRoom) {
  EXPECT_EQ(loopForNewConnection(GetParam().loops), GetParam().expected);
}

// Room needs both a low busy figure and a low count. In the fewest_wins row the idle loop is full
// with 900 connections and the others are too busy, so the count alone decides: 280 beats 300 and
// 900, although that loop is the busiest.
INSTANTIATE_TEST_SUITE_P(
    All, NewConnectionPlacement,
    ::testing::Values(
        NewConnectionCase{"all_idle_first_loop", {{0, 0}, {0, 0}, {0, 0}}, 0},
        NewConnectionCase{"first_has_connections_but_room", {{400, 200}, {0, 0}}, 0},
        NewConnectionCase{"first_too_busy", {{kRoomBelow, 3}, {0, 0}}, 1},
        NewConnectionCase{"first_full_by_count", {{0, kFillConnections}, {0, 0}}, 1},
        NewConnectionCase{"skips_every_busy_loop", {{950, 10}, {800, 10}, {100, 10}}, 2},
        NewConnectionCase{"none_with_room_fewest_wins", {{950, 300}, {0, 900}, {990, 280}}, 2},
        NewConnectionCase{"one_loop", {{1000, 5000}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection now sits on loop from; an empty expected means it stays there.
struct MoveCase {
  const char* name;
  std::vector<LoopState> loops;
  std::size_t from;
  std::optional<std::size_t> expected;
};

class KeptAliveMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(KeptAliveMove, MovesOnlyOutOfSaturationOrIntoAnEarlierAwakeLoop) {
  EXPECT_EQ(loopToMoveTo(GetParam().loops, GetParam().from), GetParam().expected);
}

// A saturated loop may hand over to any loop with room, even a later idle one: in the first row
// 750 is too busy, so index 2 is taken. A loop that is merely awake looks only at earlier ones
// that are awake and have room, so 500 stays put behind 700 and 899.
INSTANTIATE_TEST_SUITE_P(
    All, KeptAliveMove,
    ::testing::Values(
        MoveCase{"saturated_to_first_with_room", {{kSaturatedFrom, 0}, {750, 0}, {0, 0}}, 0, 2},
        MoveCase{"saturated_later_loop_to_an_earlier", {{300, 0}, {990, 0}}, 1, 0},
        MoveCase{"saturated_nowhere_to_go", {{950, 0}, {kRoomBelow, 0}}, 0, std::nullopt},
        MoveCase{"between_the_marks_stays", {{200, 0}, {800, 0}}, 1, std::nullopt},
        MoveCase{"awake_joins_earlier_awake_loop", {{650, 0}, {300, 0}, {400, 0}}, 2, 0},
        MoveCase{
            "barely_awake_keeps_its_connections", {{650, 0}, {kAwakeFrom - 1, 0}}, 1, std::nullopt},
        MoveCase{"awake_skips_an_asleep_earlier_loop",
                 {{kAwakeFrom - 1, 0}, {kAwakeFrom, 0}, {kAwakeFrom, 0}},
                 2,
                 1},
        MoveCase{
            "awake_never_moves_to_a_later_loop", {{400, 0}, {0, 0}, {400, 0}}, 0, std::nullopt},
        MoveCase{"awake_earlier_loops_all_without_room",
                 {{700, 0}, {899, 0}, {500, 0}},
                 2,
                 std::nullopt},
        MoveCase{"one_loop", {{1000, 0}}, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr std::int64_t kMs = 1'000'000;  // nanoseconds

TEST(LoopLoadFigure, IsTheThreadsShareOfEachClosedWindow) {
  LoopLoad load;
  const LoopLoad::Clock::time_point t0{std::chrono::seconds(1000)};
  // The CPU clock starts at 10 ms, not zero, so a figure built on the total instead of the
  // difference would show.
  load.sample(t0, 10 * kMs);  // opens the first window
  EXPECT_EQ(load.busy(t0), 0u);
  load.sample(t0 + 4ms, 13 * kMs);  // not yet a window
  EXPECT_EQ(load.busy(t0 + 4ms), 0u);
  // Measured from the window's opening: 17 - 10 = 7 ms of 10, or 700. The sample at 4 ms did not
  // move the start; counting from it would give 4 ms of 6.
  load.sample(t0 + 10ms, 17 * kMs);  // 7 ms of 10 on the CPU
  EXPECT_EQ(load.busy(t0 + 10ms), 700u);
  load.sample(t0 + 12ms, 18 * kMs);  // inside the next window: the figure stands
  EXPECT_EQ(load.busy(t0 + 12ms), 700u);
  // The window opened at 10 ms with the clock at 17, so 13 ms of CPU fall in 5 ms of wall time.
  // That would be 2600 without the cap.
  load.sample(t0 + 15ms, 30 * kMs);  // a clock that ran ahead of the wall is full, no more
  EXPECT_EQ(load.busy(t0 + 15ms), LoopLoad::kFull);
  // The difference is -1 ms and must not wrap round to a huge unsigned figure.
  load.sample(t0 + 20ms, 29 * kMs);  // a clock that went back counts as idle
  EXPECT_EQ(load.busy(t0 + 20ms), 0u);
}

TEST(LoopLoadFigure, GoesStaleWhenTheLoopStopsSampling) {
  LoopLoad load;
  const LoopLoad::Clock::time_point t0{std::chrono::seconds(1000)};
  load.sample(t0, 0);
  load.sample(t0 + 5ms, 5 * kMs);
  // Age counts from the sample that closed the window, at 5 ms. At exactly kStaleAfter the figure
  // still holds; one millisecond later it reads as idle.
  EXPECT_EQ(load.busy(t0 + 5ms + LoopLoad::kStaleAfter), LoopLoad::kFull);
  EXPECT_EQ(load.busy(t0 + 6ms + LoopLoad::kStaleAfter), 0u);
  EXPECT_EQ(LoopLoad().busy(t0), 0u);  // never sampled
}

TEST(LoopLoadShedTurns, AFewForEachWindowByConnectionCount) {
  struct Case {
    std::size_t connections;
    std::size_t turns;
  };
  // The rows fit one turn per 16 connections, rounded down and kept between 1 and 8: 31 gives 1,
  // 64 gives 4, and 10,000 stops at 8.
  for (Case c : {Case{0, 1}, Case{31, 1}, Case{64, 4}, Case{128, 8}, Case{10'000, 8}}) {
    LoopLoad load;
    for (std::size_t i = 0; i < c.connections; ++i) load.addConnection();
    const LoopLoad::Clock::time_point t0{std::chrono::seconds(1000)};
    load.sample(t0, 0);
    // The CPU clock stays at 0 in both samples, so an idle loop gets its turns too and only the
    // connection count varies.
    load.sample(t0 + LoopLoad::kWindow, 0);
    // The loop below may go one past the expected number, so too many turns show as a wrong count
    // instead of an endless loop.
    std::size_t taken = 0;
    while (taken <= c.turns && load.takeShedTurn()) ++taken;
    EXPECT_EQ(taken, c.turns) << c.connections << " connections";
    load.sample(t0 + 2 * LoopLoad::kWindow, 0);  // the next window gives as many again
    // The loop above ended on a refusal, so a turn granted here comes from the new window.
    EXPECT_TRUE(load.takeShedTurn()) << c.connections << " connections";
  }
}

}  // namespace
}  // namespace vesnaro::http
