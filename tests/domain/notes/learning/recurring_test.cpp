/*
 * Decides whether past visits agree on one writing rule often enough to adopt it. Each table row
 * gives a trait and a set of visits to recurring_rule and compares both parts of the answer: how
 * many visits agreed, and the rule itself, which is set only when enough visits and clients stand
 * behind it.
 */
#include "domain/notes/learning/recurring.hpp"

#include <gtest/gtest.h>

namespace talvorin::domain::notes::learning {
namespace {

using namespace std::chrono;

// The session number must be a single digit, or the id would outgrow the UUID shape. Finalising at
// noon on the session date keeps both dates in the same order.
ComparableVisit visit(int session, const char* client, int day, std::optional<LearningRule> rule,
                      std::uint32_t version = 1) {
  ComparableVisit v;
  v.session_id = "00000000-0000-4000-8000-00000000000" + std::to_string(session);
  v.client_id = client;
  v.version = version;
  v.session_date = year{2026} / January / day;
  v.finalised_at = sys_days{v.session_date} + hours{12};
  v.rule = rule;
  return v;
}

TEST(RecurringRule, NeedsThreeAgreeingVisitsFromTwoClients) {
  constexpr auto B = LearningRule::Bullets;
  constexpr auto N = LearningRule::Numbered;
  struct Case {
    const char* name;
    LearningTrait trait;
    std::vector<ComparableVisit> visits;
    RecurringRule want;
  };
  // Visits are listed newest first. In the disagreeing case days 5 and 4 agree, day 3 stops the
  // walk, and the older matches are not reached, giving 2. A rule of another trait also stops it,
  // while a missing rule does not.
  const Case kCases[] = {
      {"no visits", LearningTrait::Presentation, {}, {0, std::nullopt}},
      {"visits without a rule", LearningTrait::Presentation, {visit(1, "a", 1, std::nullopt)}, {0, std::nullopt}},
      {"one client",
       LearningTrait::Presentation,
       {visit(1, "a", 3, B), visit(2, "a", 2, B), visit(3, "a", 1, B)},
       {3, std::nullopt}},
      {"a disagreeing visit ends the walk",
       LearningTrait::Presentation,
       {visit(1, "a", 5, B), visit(2, "b", 4, B), visit(3, "c", 3, N), visit(4, "a", 2, B), visit(5, "b", 1, B)},
       {2, std::nullopt}},
      {"a visit without a rule is passed over",
       LearningTrait::Presentation,
       {visit(1, "a", 4, B), visit(2, "b", 3, std::nullopt), visit(3, "a", 2, B), visit(4, "b", 1, B)},
       {3, B}},
      {"only the newest five",
       LearningTrait::Presentation,
       {visit(1, "a", 6, B), visit(2, "b", 5, B), visit(3, "a", 4, B), visit(4, "b", 3, B), visit(5, "a", 2, B),
        visit(6, "b", 1, B)},
       {5, B}},
      {"rule of another trait",
       LearningTrait::Presentation,
       {visit(1, "a", 3, LearningRule::ShortSentences), visit(2, "b", 2, B), visit(3, "a", 1, B)},
       {0, std::nullopt}},
      {"same session keeps its highest version",
       LearningTrait::Presentation,
       {visit(1, "a", 4, N, 2), visit(1, "a", 4, B, 3), visit(2, "b", 3, B), visit(3, "a", 2, B)},
       {3, B}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recurring_rule(c.trait, c.visits), c.want);
  }
}

}  // namespace
}  // namespace talvorin::domain::notes::learning
