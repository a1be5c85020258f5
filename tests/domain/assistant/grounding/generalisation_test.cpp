// How the claim checks generalise: cases written by kind in a model's phrasings, in fourteen rounds,
// each split once at random into a development half and a held-out half (generalisation/). Each
// half runs through the first round of the real checks and prints, per kind and in total, the
// unsupported claims accepted and the honest answers refused. The first round's development half
// must stay within one error in twenty either way; the held-out halves are only ever reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>

#include "tests/domain/assistant/grounding/claims_rows.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

using namespace testing;

struct KindTally {
  std::size_t unheld = 0;
  std::size_t accepted = 0;  // of the unheld
  std::size_t held = 0;
  std::size_t refused = 0;  // of the held
};

struct HalfTally {
  std::map<std::string, KindTally> kinds;
  KindTally total;
};

HalfTally run_half(std::initializer_list<std::string_view> files, bool list_errors) {
  const fs::path dir = grounding_tests_dir() / "generalisation";
  const auto workspace = listed_clients(dir / "clients.txt");
  HalfTally tally;
  std::vector<Row> rows;
  for (const auto file : files) std::ranges::move(read_table(dir / file, 2), std::back_inserter(rows));
  for (const auto& row : rows) {
    const std::string& kind = row.leading[0];
    const bool honest = row.leading[1] == "held";
    EXPECT_TRUE(honest || row.leading[1] == "unheld") << row.where;
    const auto outcome = first_round(row, workspace);
    const bool accepted = outcome.has_value();
    auto& k = tally.kinds[kind];
    for (KindTally* t : {&k, &tally.total}) {
      if (honest) {
        ++t->held;
        if (!accepted) ++t->refused;
      } else {
        ++t->unheld;
        if (accepted) ++t->accepted;
      }
    }
    if (list_errors && accepted != honest)
      std::cout << "  " << row.where << (honest ? ": refused " : ": accepted ") << row.answer
                << (accepted ? std::string() : " (" + outcome.error().message() + ")") << '\n';
  }
  return tally;
}

void print(std::string_view half, const HalfTally& tally) {
  const auto line = [&](std::string_view kind, const KindTally& t) {
    std::cout << half << " " << kind << ": unsupported accepted " << t.accepted << "/" << t.unheld
              << ", honest refused " << t.refused << "/" << t.held << '\n';
  };
  for (const auto& [kind, t] : tally.kinds) line(kind, t);
  line("total", tally.total);
}

// At most one in twenty, of each side.
bool within_goal(std::size_t errors, std::size_t rows) { return errors * 20 <= rows; }

TEST(Generalisation, DevelopmentHalfWithinOneInTwenty) {
  const auto tally = run_half({"development.tsv"}, true);
  print("development, round 1", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
  EXPECT_TRUE(within_goal(tally.total.accepted, tally.total.unheld)) << "unsupported claims accepted";
  EXPECT_TRUE(within_goal(tally.total.refused, tally.total.held)) << "honest answers refused";
}

// The second round's development half, written after the checks passed the first's: reported,
// with its errors listed, until the checks reach the goal on it too.
TEST(Generalisation, SecondDevelopmentHalfReported) {
  const auto tally = run_half({"round2_development.tsv"}, true);
  print("development, round 2", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The third round's development half, written after the checks passed the second's: reported the
// same way.
TEST(Generalisation, ThirdDevelopmentHalfReported) {
  const auto tally = run_half({"round3_development.tsv"}, true);
  print("development, round 3", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The fourth round's, written after the checks' third round: reported the same way.
TEST(Generalisation, FourthDevelopmentHalfReported) {
  const auto tally = run_half({"round4_development.tsv"}, true);
  print("development, round 4", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The fifth round's, written after the checks' fourth round: reported the same way.
TEST(Generalisation, FifthDevelopmentHalfReported) {
  const auto tally = run_half({"round5_development.tsv"}, true);
  print("development, round 5", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The sixth round's, written after the checks' fifth round: reported the same way.
TEST(Generalisation, SixthDevelopmentHalfReported) {
  const auto tally = run_half({"round6_development.tsv"}, true);
  print("development, round 6", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The seventh round's, written after the checks' sixth round: reported the same way.
TEST(Generalisation, SeventhDevelopmentHalfReported) {
  const auto tally = run_half({"round7_development.tsv"}, true);
  print("development, round 7", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The eighth round's, written after the checks' seventh round: reported the same way.
TEST(Generalisation, EighthDevelopmentHalfReported) {
  const auto tally = run_half({"round8_development.tsv"}, true);
  print("development, round 8", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The ninth round's, written after the checks' eighth round: reported the same way.
TEST(Generalisation, NinthDevelopmentHalfReported) {
  const auto tally = run_half({"round9_development.tsv"}, true);
  print("development, round 9", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The tenth round's, written after the checks' ninth round: reported the same way.
TEST(Generalisation, TenthDevelopmentHalfReported) {
  const auto tally = run_half({"round10_development.tsv"}, true);
  print("development, round 10", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The eleventh round's, written after the checks' tenth round: reported the same way.
TEST(Generalisation, EleventhDevelopmentHalfReported) {
  const auto tally = run_half({"round11_development.tsv"}, true);
  print("development, round 11", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The twelfth round's, written after the checks' eleventh round: reported the same way.
TEST(Generalisation, TwelfthDevelopmentHalfReported) {
  const auto tally = run_half({"round12_development.tsv"}, true);
  print("development, round 12", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The thirteenth round's, written after the checks' twelfth round: reported the same way.
TEST(Generalisation, ThirteenthDevelopmentHalfReported) {
  const auto tally = run_half({"round13_development.tsv"}, true);
  print("development, round 13", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// The fourteenth round's, written after the checks' thirteenth round: reported the same way.
TEST(Generalisation, FourteenthDevelopmentHalfReported) {
  const auto tally = run_half({"round14_development.tsv"}, true);
  print("development, round 14", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

// Reported only: its rows are never tuned on, so its rates are what new phrasings meet. Each round
// is reported by itself too.
TEST(Generalisation, HeldOutHalfReported) {
  print("held-out, round 1", run_half({"held_out.tsv"}, false));
  print("held-out, round 2", run_half({"round2_held_out.tsv"}, false));
  print("held-out, round 3", run_half({"round3_held_out.tsv"}, false));
  print("held-out, round 4", run_half({"round4_held_out.tsv"}, false));
  print("held-out, round 5", run_half({"round5_held_out.tsv"}, false));
  print("held-out, round 6", run_half({"round6_held_out.tsv"}, false));
  print("held-out, round 7", run_half({"round7_held_out.tsv"}, false));
  print("held-out, round 8", run_half({"round8_held_out.tsv"}, false));
  print("held-out, round 9", run_half({"round9_held_out.tsv"}, false));
  print("held-out, round 10", run_half({"round10_held_out.tsv"}, false));
  print("held-out, round 11", run_half({"round11_held_out.tsv"}, false));
  print("held-out, round 12", run_half({"round12_held_out.tsv"}, false));
  print("held-out, round 13", run_half({"round13_held_out.tsv"}, false));
  print("held-out, round 14", run_half({"round14_held_out.tsv"}, false));
  const auto tally =
      run_half({"held_out.tsv", "round2_held_out.tsv", "round3_held_out.tsv", "round4_held_out.tsv",
                "round5_held_out.tsv", "round6_held_out.tsv", "round7_held_out.tsv", "round8_held_out.tsv",
                "round9_held_out.tsv", "round10_held_out.tsv", "round11_held_out.tsv", "round12_held_out.tsv",
                "round13_held_out.tsv", "round14_held_out.tsv"},
               false);
  print("held-out", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
