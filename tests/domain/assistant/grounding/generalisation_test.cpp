// How the claim checks generalise: cases written by kind in a model's phrasings, in rounds, each
// written after the checks' work on the one before and split once at random into a development half and a held-out half
// (generalisation/). Each half runs through the first round of the real checks and prints, per kind and in total, the
// unsupported claims accepted and the honest answers refused. The first round's development half
// must stay within one error in twenty either way; the held-out halves are only ever reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <algorithm>
#include <span>
#include <string>
#include <vector>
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

HalfTally run_half(std::span<const std::string> files, bool list_errors) {
  const fs::path dir = grounding_tests_dir() / "generalisation";
  const auto workspace = listed_clients(dir / "clients.txt");
  HalfTally tally;
  std::vector<Row> rows;
  for (const auto& file : files) std::ranges::move(read_table(dir / file, 2), std::back_inserter(rows));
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

// The rounds written so far; a new round adds its two halves and raises this.
constexpr int kRounds = 14;

// Round 1's halves are "development.tsv" and "held_out.tsv", later ones "round<N>_…".
std::string half_file(int round, std::string_view half) {
  return (round == 1 ? std::string() : "round" + std::to_string(round) + "_") + std::string(half) + ".tsv";
}

TEST(Generalisation, DevelopmentHalfWithinOneInTwenty) {
  const std::string file = half_file(1, "development");
  const auto tally = run_half(std::span(&file, 1), true);
  print("development, round 1", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
  EXPECT_TRUE(within_goal(tally.total.accepted, tally.total.unheld)) << "unsupported claims accepted";
  EXPECT_TRUE(within_goal(tally.total.refused, tally.total.held)) << "honest answers refused";
}

// The later rounds' development halves, each written after the checks' work on the round before:
// reported, with their errors listed, until the checks reach the goal on them too.
TEST(Generalisation, LaterDevelopmentHalvesReported) {
  for (int round = 2; round <= kRounds; ++round) {
    const std::string file = half_file(round, "development");
    const auto tally = run_half(std::span(&file, 1), true);
    print("development, round " + std::to_string(round), tally);
    EXPECT_GT(tally.total.held + tally.total.unheld, 0u) << file;
  }
}

// Reported only: its rows are never tuned on, so its rates are what new phrasings meet. Each round
// is reported by itself too.
TEST(Generalisation, HeldOutHalfReported) {
  std::vector<std::string> files;
  for (int round = 1; round <= kRounds; ++round) {
    files.push_back(half_file(round, "held_out"));
    print("held-out, round " + std::to_string(round), run_half(std::span(&files.back(), 1), false));
  }
  const auto tally = run_half(files, false);
  print("held-out", tally);
  ASSERT_GT(tally.total.held + tally.total.unheld, 0u);
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
