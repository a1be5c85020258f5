// Factual anchors of answer prose and evidence, and the support check between them.
#include <gtest/gtest.h>

#include "domain/assistant/grounding/anchors.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

struct AnchorCase {
  const char* text;
  bool evidence;
  std::vector<std::string> want;
};

TEST(Anchors, KeysOfTexts) {
  const AnchorCase cases[] = {
      {"", false, {}},
      // A spelled amount of a unit is a figure in answers too; a spelled number alone is not.
      {"three sessions", false, {"num-3"}},
      {"three sessions", true, {"num-3"}},
      {"three worries", false, {}},
      {"nine hours", false, {"num-9"}},
      {"twenty-five mg", false, {"num-25"}},
      {"2024-03-05", false, {"date-03-05", "date-2024-03-05", "month-march", "num-2024", "num-5"}},
      {"take 0.50 mg twice daily", false, {"dose-0.5mg", "freq-1-day", "freq-2-day", "num-0.5"}},
      {"3:30 pm", false, {"num-15", "time-15:30"}},
      {"3:30 pm", true, {"num-15", "num-3", "num-30", "time-15:30"}},
      {"5th march", false, {"date-03-05", "month-march"}},
      {"walk\n1. walk 20 minutes", false, {"num-20"}},
      {"120/80", false, {"num-120", "num-80", "ratio-120/80"}},
      {"three times a week", true, {"freq-3-week", "num-3"}},
      {"twenty-five", true, {"num-25"}},
      {"twenty, five", true, {"num-20", "num-5"}},
      {"12 am", false, {"num-0", "num-12", "time-00:00"}},
      {"12 am", true, {"num-0", "num-12", "time-00:00"}},
      {"0 pm", false, {"num-0", "num-12", "time-12:00"}},
      {"25:00", false, {"num-0", "num-25"}},
      {"9:75", false, {"num-75", "num-9"}},
      {"march", false, {}},
      {"march 5", false, {"date-03-05", "month-march", "num-5"}},
      {"march 5 2024", false, {"date-03-05", "date-2024-03-05", "month-march", "num-2024", "num-5"}},
      {"5 march 2024", false, {"date-03-05", "date-2024-03-05", "month-march", "num-2024", "num-5"}},
      {"2024 march 5", false, {"date-03-05", "date-2024-03-05", "month-march", "num-2024", "num-5"}},
      {"march 5 1850", false, {"date-03-05", "month-march", "num-1850", "num-5"}},
      {"march 32", false, {"num-32"}},
      {"2024-13-45", false, {"date-13-45", "date-2024-13-45", "num-2024", "num-45"}},
      {"5 mg", false, {"dose-5mg", "num-5"}},
      {"5mg", false, {"dose-5mg", "num-5"}},
      {"5 MG", false, {"dose-5mg", "num-5"}},
      {"50 mcg", false, {"dose-50mcg", "num-50"}},
      {"1. a\n2. b", false, {}},
      {"1. a\n2. b", true, {"num-1", "num-2"}},
      {"step 1. next", false, {"num-1"}},
      {"every other week", false, {"freq-every-other-week"}},
      {"every weeks", false, {}},
      {"twice daily", true, {"freq-1-day", "freq-2-day", "num-2"}},
      {"3 pm", false, {"num-15", "num-3", "time-15:00"}},
      {"7 in the evening", false, {"num-7", "time-19:00"}},
      {"07 am", false, {"num-7", "time-07:00"}},
      {"BP 120 / 80 at 9:05", false, {"num-120", "num-80", "num-9", "ratio-120/80", "time-09:05"}},
      // Figures in any written form: folded first, then read as phrases.
      {"\u2079 hours", false, {"num-9"}},
      {"\u2468 hours", false, {"num-9"}},
      {"ni\u00ADne hours", false, {"num-9"}},
      {"nine\u200B hours", false, {"num-9"}},
      {"\uFF4E\uFF49\uFF4E\uFF45 hours", false, {"num-9"}},
      {"n\u0456ne hours", false, {"num-9"}},
      {"half past nine", false, {"num-30", "num-9"}},
      {"half past nine", true, {"num-21", "num-30", "num-9", "time-09:30", "time-21:30"}},
      {"a quarter to eight", false, {"num-45", "num-7"}},
      {"twenty past six", false, {"num-20", "num-6"}},
      {"twenty-five past 6", false, {"num-25", "num-6"}},
      {"at ten to seven", false, {"num-50", "num-6"}},
      {"ten to twelve people", false, {}},
      {"five to ten minutes", false, {"num-10"}},
      {"nine o'clock", false, {"num-9"}},
      {"nine o\u2019clock", false, {"num-9"}},
      {"9 oclock", false, {"num-9"}},
      {"nine o'clock", true, {"num-21", "num-9", "time-09:00", "time-21:00"}},
      {"nine and a half hours", false, {"num-9.5"}},
      {"9 and a half hours", false, {"num-9.5"}},
      {"nine hours and a half", false, {"num-9.5"}},
      {"an hour and a quarter", false, {"num-1.25"}},
      {"two and three quarters", false, {"num-2.75"}},
      {"9\u00BD hours", false, {"num-9.5"}},
      {"nine and a half hours", true, {"num-9", "num-9.5"}},
      {"a dozen sessions", false, {"num-12"}},
      {"half a dozen sessions", false, {"num-6"}},
      {"two dozen nights", false, {"num-24"}},
      {"dozens of times", false, {}},
      {"a dozen sessions", true, {"num-12"}},
      {"\u2168 hours", false, {"num-9"}},
      {"\u0274\u026A\u0274\u1D07 hours", false, {"num-9"}},
      {"woke twice", false, {"num-2"}},
      {"woke twice", true, {"num-2"}},
      {"woke thrice", false, {"num-3"}},
      {"nine more sessions", false, {"num-9"}},
      {"nine hrs", false, {"num-9"}},
      {"at nine thirty", false, {"num-30", "num-9"}},
      {"at nine thirty", true, {"num-21", "num-30", "num-9", "time-09:30", "time-21:30"}},
      {"at half nine", false, {"num-30", "num-9"}},
      {"at two twenty minute walks", false, {"num-20"}},
      {"at noon", false, {"time-12:00"}},
      {"at midnight", false, {"time-00:00"}},
      {"at midnight", true, {"num-0", "num-12", "time-00:00"}},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.evidence ? " (evidence)" : ""));
    const AnchorSet got = anchors(c.text, c.evidence);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

TEST(Anchors, SupportTable) {
  struct Case {
    const char* name;
    const char* prose;
    std::vector<std::string> evidence;
    bool supported;
  };
  const Case cases[] = {
      {"no anchors, no evidence", "Sleep improved.", {}, true},
      {"anchor without evidence", "Sleep improved in 3 weeks.", {}, false},
      {"12-hour answer of a 24-hour record", "Seen at 3 pm", {"appointment at 15:00"}, true},
      {"spelled evidence", "Follow-up in 3 weeks", {"follow up in three weeks"}, true},
      {"fabricated dose", "Takes 50 mg sertraline", {"Takes 25 mg sertraline"}, false},
      {"anchors held across two cited sources", "25 mg, seen 2024-03-05", {"25 mg daily", "seen 2024-03-05"}, true},
      {"one anchor missing from both sources", "25 mg, seen 2024-03-06", {"25 mg daily", "seen 2024-03-05"}, false},
      {"clock phrase missing", "25 mg at 8 in the morning", {"25 mg daily"}, false},
      {"frequency changed", "twice weekly", {"once weekly"}, false},
      {"ratio held", "BP 120/80", {"blood pressure 120/80 today"}, true},
      {"spelled hours against other digits", "Robin slept nine hours.", {"Robin slept 6 hours."}, false},
      {"spelled hours held by digits", "Robin slept six hours.", {"Robin slept 6 hours."}, true},
      {"spelled dose against other digits", "Takes two mg at night", {"Takes 1 mg at night"}, false},
      {"compound spelled nights", "Twenty five nights logged", {"25 nights logged"}, true},
      {"compound spelled nights changed", "Twenty five nights logged", {"24 nights logged"}, false},
      {"spelled count of sessions", "After three sessions", {"after 4 sessions"}, false},
      {"ordinary prose: one of", "One of the goals was rest.", {}, true},
      {"ordinary prose: the two of them", "The two of them talked.", {}, true},
      {"ordinary prose: spelled number without unit", "She named three worries.", {}, true},
      {"superscript figure", "Robin slept \u2079 hours.", {"Robin slept 6 hours."}, false},
      {"circled figure", "Robin slept \u2468 hours.", {"Robin slept 6 hours."}, false},
      {"full-width figure held", "Robin slept \uFF16 hours.", {"Robin slept 6 hours."}, true},
      {"soft hyphen in the word", "Robin slept ni\u00ADne hours.", {"Robin slept 6 hours."}, false},
      {"zero-width space in the word", "Robin slept ni\u200Bne hours.", {"Robin slept 6 hours."}, false},
      {"full-width letters", "Robin slept \uFF4E\uFF49\uFF4E\uFF45 hours.", {"Robin slept 6 hours."}, false},
      {"Cyrillic letter in the word", "Robin slept n\u0456ne hours.", {"Robin slept 6 hours."}, false},
      {"half past", "Robin went to bed at half past nine.", {"Robin went to bed at 10 pm."}, false},
      {"half past held", "Robin went to bed at half past nine.", {"Bed at 21:30."}, true},
      {"half past held by its words", "Robin went to bed at 9:30.", {"Bed at half past nine."}, true},
      {"quarter to", "Seen at a quarter to eight.", {"Seen at 8 am."}, false},
      {"o'clock", "Robin wakes at nine o'clock.", {"Robin wakes at 6 am."}, false},
      {"o'clock held", "Robin wakes at six o'clock.", {"Robin wakes at 6 am."}, true},
      {"and a half", "Robin slept nine and a half hours.", {"Robin slept 9 hours."}, false},
      {"and a half held", "Robin slept nine and a half hours.", {"Robin slept 9.5 hours."}, true},
      {"and a half held by a vulgar fraction",
       "Robin slept nine and a half hours.",
       {"Robin slept 9\u00BD hours."},
       true},
      {"a dozen", "Robin attended a dozen sessions.", {"Robin attended 6 sessions."}, false},
      {"a dozen held", "Robin attended a dozen sessions.", {"Robin attended 12 sessions."}, true},
      {"half a dozen held", "Robin attended half a dozen sessions.", {"Robin attended six sessions."}, true},
      {"ordinary prose: one of, folded", "One of the goals was r\u00ADest.", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_anchors(c.prose, c.evidence), c.supported);
  }
}

TEST(Anchors, NumberHelpers) {
  EXPECT_EQ(canonical_number("007"), "7");
  EXPECT_EQ(canonical_number("0.50"), "0.5");
  EXPECT_EQ(canonical_number("10.0"), "10");
  EXPECT_EQ(canonical_number("00.00"), "0");
  EXPECT_EQ(number_word("07"), 7u);
  EXPECT_EQ(number_word("2024"), 2024u);
  EXPECT_EQ(number_word("5th"), std::nullopt);
  EXPECT_EQ(number_word("hundred"), 100u);
  EXPECT_EQ(number_word("fifth"), std::nullopt);
  EXPECT_EQ(number_word("+"), std::nullopt);
  EXPECT_EQ(number_word("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
