/*
 * Feeds sample meminfo and pressure texts through both parsers, joins their figures in one sample
 * and checks the level the classifier gives it.
 */
#include "capture/memory_pressure.hpp"

#include <gtest/gtest.h>

namespace speech::capture {
namespace {

TEST(MemoryPressure, ClassifiesAvailableMemoryAndStalls) {
  struct Case {
    const char* meminfo;
    const char* pressure;
    MemoryPressureLevel want;
  };
  // Of 1000 kB, 99 available (9.9 %) is a warning and 49 (4.9 %) critical. With half available, a
  // full stall of 12.50 warns and 2.00 does not, although `some` is 40 in both.
  const Case cases[] = {
      {"MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 500 kB\n", "", MemoryPressureLevel::Normal},
      {"MemTotal: 1000 kB\nMemAvailable: 99 kB\n", "", MemoryPressureLevel::Warning},
      {"MemTotal: 1000 kB\nMemAvailable: 49 kB\n", "", MemoryPressureLevel::Critical},
      {"MemTotal: 1000 kB\nMemAvailable: 500 kB\n",
       "some avg10=40.00 avg60=1.00 avg300=0.00 total=1\nfull avg10=12.50 avg60=0.00 avg300=0.00 total=1\n",
       MemoryPressureLevel::Warning},
      {"MemTotal: 1000 kB\nMemAvailable: 500 kB\n",
       "some avg10=40.00 avg60=1.00 avg300=0.00 total=1\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=1\n",
       MemoryPressureLevel::Normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meminfo);
    auto sample = parse_meminfo(c.meminfo);
    ASSERT_TRUE(sample);
    sample->full_stall_avg10 = parse_full_stall(c.pressure);
    EXPECT_EQ(classify_memory(*sample), c.want);
  }
  EXPECT_FALSE(parse_meminfo("MemTotal: 1000 kB\n"));
}

}  // namespace
}  // namespace speech::capture
