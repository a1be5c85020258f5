// The thread count that follows the free cores: the kernel's per-core figures read for the cores
// of the affinity mask only, other programs' work told apart from this process's own, and the
// wanted threads lowered in proportion to the cores others keep busy, never below one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compute/free_cores.hpp"

namespace speech::compute {
namespace {

namespace detail = free_cores_detail;

// The shape of /proc/stat: the total line first, then a line per online core.
constexpr const char* kStat =
    "cpu  900 10 300 5000 40 5 6 7 0 0\n"
    "cpu0 100 1 50 900 10 1 2 3 0 0\n"
    "cpu1 200 2 60 800 10 1 1 1 0 0\n"
    "cpu12 300 3 70 700 10 1 1 1 0 0\n"
    "intr 123456 1 2 3\n"
    "ctxt 99999\n";

TEST(FreeCores, ReadsTheBusyTicksOfTheListedCoresOnly) {
  const std::vector<int> cores{12, 0, 5};
  // user nice system irq softirq steal; idle and I/O wait left out. Core 5 is not listed: none.
  EXPECT_EQ(detail::busy_ticks(kStat, cores),
            (std::vector<std::uint64_t>{300 + 3 + 70 + 1 + 1 + 1, 100 + 1 + 50 + 1 + 2 + 3, 0}));
  // An older kernel's four fields are enough; the total line never counts as a core.
  EXPECT_EQ(detail::busy_ticks("cpu 5 5 5 5\ncpu1 7 0 3 90\n", std::vector<int>{1}), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(detail::busy_ticks("", std::vector<int>{0}), (std::vector<std::uint64_t>{0}));
}

TEST(FreeCores, CountsOnlyOtherProgramsWork) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> before, after;
    double own_cpu_seconds, wall_seconds, others;
  };
  const Case cases[] = {
      // Two cores fully busy over a second, one of them with our own threads.
      {"ours and another's", {0, 0, 0}, {100, 100, 0}, 1.0, 1.0, 1.0},
      {"only ours", {10, 10}, {60, 60}, 1.0, 1.0, 0.0},
      // The ticks are sampled: a little more of our own time than they show is not negative work.
      {"our time above the ticks", {0}, {90}, 1.0, 1.0, 0.0},
      {"a counter that went back", {50}, {40}, 0.0, 1.0, 0.0},
      {"half a second", {0, 0}, {50, 25}, 0.0, 0.5, 1.5},
      {"no time passed", {0}, {100}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(detail::others_busy_cores(c.before, c.after, 100, c.own_cpu_seconds, c.wall_seconds), c.others, 1e-9)
        << c.name;
}

TEST(FreeCores, ScalesTheWantedThreadsByTheFreeShare) {
  struct Case {
    int wanted, cores;
    double others;
    int threads;
  };
  const Case cases[] = {
      {6, 6, 0.0, 6},
      {6, 6, 0.3, 6},  // noise is not a taken core
      {6, 6, 0.5, 5},
      {6, 6, 1.0, 5},
      {6, 6, 2.0, 4},
      {6, 6, 4.0, 2},
      {6, 6, 6.0, 1},
      {6, 6, 9.0, 1},  // never below one
      {3, 6, 1.0, 3},
      {3, 6, 2.0, 2},  // one of two windows: half the free cores, rounded up
      // The draft on 7 of 8 cores: one busy core takes the core it leaves idle, two take one of its
      // own; every quiet figure keeps the count.
      {7, 8, 0.0, 7},
      {7, 8, 0.3, 7},
      {7, 8, 1.0, 7},
      {7, 8, 1.3, 7},
      {7, 8, 1.5, 6},
      {7, 8, 2.0, 6},
      {7, 8, 3.0, 5},
      {8, 8, 1.0, 7},
      {1, 6, 4.0, 1},
      {7, 15, 1.0, 7},
      {7, 15, 8.0, 4},
      {14, 15, 1.0, 14},
      {14, 15, 2.0, 13},
      {0, 6, 0.0, 1},
      {4, 0, 2.0, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::scaled_threads(c.wanted, c.cores, c.others), c.threads)
        << c.wanted << " of " << c.cores << " with " << c.others << " busy";
}

TEST(FreeCores, GivesAtLeastOneAndAtMostTheWantedOnThisMachine) {
  for (const int wanted : {1, 2, 64}) {
    const int threads = threads_for_free_cores(wanted);
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, wanted);
  }
}

}  // namespace
}  // namespace speech::compute
