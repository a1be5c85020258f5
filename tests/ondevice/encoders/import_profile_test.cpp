// The import profile of machines of several sizes and the shared budget of kept import audio.
#include <gtest/gtest.h>

#include <limits>

#include "ondevice/encoders/import_profile.hpp"

namespace talvorin::ondevice::encoders {
namespace {

// Pins how a machine's memory and core count turn into an import profile, and how the budget for
// kept audio counts its reservations. The profile cases sit on both sides of the memory
// thresholds. The budget test follows one budget through success, refusal, move and release, so
// its steps depend on the order they run in.
constexpr std::uint64_t kGiB = 1ULL << 30;

TEST(AudioImportProfileTest, FollowsTheMachinesMemoryAndCores) {
  struct Case {
    std::uint64_t memory;
    std::uint64_t cores;
    std::size_t encoders;
    std::uint64_t budget;
    bool constrained;
  };
  // Memory sets the tier: below 16 GiB at most 2 encoders and 128 MiB, from 16 GiB 4 and 384 MiB,
  // from 24 GiB 8 and 768 MiB. Cores can lower the encoder count, as with 6 encoders for 6 cores
  // at 32 GiB, but not below 1. Unknown memory (0) gets one encoder and no budget.
  const std::vector<Case> cases{
      {0, 8, 1, 0, true},
      {8 * kGiB, 8, 2, 134'217'728, true},
      {8 * kGiB, 2, 1, 134'217'728, true},
      {16 * kGiB - 1, 4, 2, 134'217'728, true},
      {16 * kGiB, 6, 4, 402'653'184, false},
      {18 * kGiB, 2, 2, 402'653'184, false},
      {24 * kGiB - 1, 12, 4, 402'653'184, false},
      {24 * kGiB, 12, 8, 805'306'368, false},
      {32 * kGiB, 6, 6, 805'306'368, false},
      {32 * kGiB, 0, 1, 805'306'368, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memory) + " bytes, " + std::to_string(c.cores) + " cores");
    const auto profile = AudioImportProfile::for_machine(c.memory, c.cores);
    EXPECT_EQ(profile.encoder_limit, c.encoders);
    EXPECT_EQ(profile.retained_pcm_budget_bytes, c.budget);
    EXPECT_EQ(profile.memory_constrained, c.constrained);
    // Holds for the row with 0 cores too, so the count can be used as a divisor.
    EXPECT_GE(profile.performance_cores, 1U);
  }
  EXPECT_GT(AudioImportProfile::current().total_memory_bytes, 0U);
}

TEST(ImportPcmBudgetTest, ReservationsAreWholeOrNoneAndGivenBack) {
  ImportPcmBudget budget(1'000);
  EXPECT_TRUE(budget.reserve(0).has_value());
  // Reservations are asked for in 16-bit samples and counted in bytes: 300 become 600.
  auto first = budget.reserve(300);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes(), 600U);
  // 201 samples need 402 bytes, and 600 + 402 = 1,002 passes 1,000. Nothing is taken in part, so
  // used() stays at 600.
  EXPECT_FALSE(budget.reserve(201).has_value());  // one byte over the limit
  EXPECT_EQ(budget.used(), 600U);
  auto second = budget.reserve(200);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(budget.used(), 1'000U);
  {
    // Ownership moves with the reservation: resetting the emptied source gives nothing back, and
    // the 400 bytes return once, when `moved` leaves the block.
    auto moved = std::move(*second);
    second.reset();
    EXPECT_EQ(budget.used(), 1'000U);
  }
  EXPECT_EQ(budget.used(), 600U);
  first.reset();
  EXPECT_EQ(budget.used(), 0U);
  // The peak remembers the highest use and doesn't fall with releases.
  EXPECT_EQ(budget.peak(), 1'000U);
  // Doubling these counts overflows 64 bits. The second is 2^63, whose byte size would wrap to 0
  // and seem to fit.
  EXPECT_FALSE(budget.reserve(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_FALSE(budget.reserve(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1).has_value());
  EXPECT_FALSE(ImportPcmBudget(0).reserve(1).has_value());
  EXPECT_EQ(budget.used(), 0U);
}

}  // namespace
}  // namespace talvorin::ondevice::encoders
