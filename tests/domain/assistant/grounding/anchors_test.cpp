// Factual anchors of answer prose and evidence, and the support check between them.
#include <gtest/gtest.h>

#include <span>

#include "domain/assistant/grounding/anchors.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// A text, the side it is read from, and the complete set of keys it must give. One text may appear
// twice, because answers and evidence are read differently.
struct AnchorCase {
  const char* text;
  // True reads the text as a record, false as an answer. A record tends to offer more readings for
  // an answer to match: "at 9" gives dial-9:00 in an answer, and time-09:00 and time-21:00 as well
  // in evidence.
  bool evidence;
  // Must be listed in the order in which the set yields its keys, which is text order and not
  // numeric order: num-75 comes before num-9.
  std::vector<std::string> want;
};

// Compares whole sets, so an extra key fails a row just as a missing one does. A change that adds
// a kind of key therefore has to update each row whose text now yields it.
void expect_keys(std::span<const AnchorCase> cases) {
  for (const AnchorCase& c : cases) {
    // Names the text and its side in each failure message; the text alone would not tell the two
    // rows of a repeated text apart.
    SCOPED_TRACE(std::string(c.text) + (c.evidence ? " (evidence)" : ""));
    const AnchorSet got = anchors(c.text, c.evidence);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

// A full date is spread over several keys so that a vaguer mention can match it. 2024-03-05 gives
// the day, the day without its year, the month, the year, the year with its month, the weekday,
// and week-2024-03-04, named after that week's Monday. A date without a year yields just the day
// and month keys.
TEST(Anchors, KeysOfTexts) {
  // Amounts are reduced to one unit before they become keys: nine hours is 9 x 3600, so
  // dur-32400s, and a fortnight is 14 x 86400, so dur-1209600s. Months have no fixed length and
  // stay as dur-12mo. Context picks the reading: "at ten to seven" is the dial time 6:50, but "ten
  // to twelve people" is a range. Impossible times fall back to plain numbers, as 25:00 does. A
  // key holding "|" carries two readings of one phrase, as for "biweekly".
  const AnchorCase cases[] = {
      {"", false, {}},
      // A spelled amount of a unit is a figure in answers too; a spelled number alone is not.
      {"three sessions", false, {"count-3-session"}},
      {"three sessions", true, {"count-3-session", "num-3"}},
      {"three worries", false, {}},
      {"nine hours", false, {"dur-32400s"}},
      {"twenty-five mg", false, {"dose-25mg"}},
      {"2024-03-05",
       false,
       {"date-03-05", "date-2024-03-05", "month-march", "wd-tuesday", "week-2024-03-04", "year-2024", "ym-2024-03"}},
      {"take 0.50 mg twice daily", false, {"dose-0.5mg", "freq-2-day"}},
      {"3:30 pm", false, {"time-15:30"}},
      {"3:30 pm", true, {"dial-3:30", "time-15:30", "tod-afternoon"}},
      {"5th march", false, {"date-03-05", "month-march"}},
      {"walk\n1. walk 20 minutes", false, {"dur-1200s"}},
      {"120/80", false, {"num-120", "num-80", "ratio-120/80"}},
      {"three times a week", true, {"freq-3-week"}},
      {"twenty-five", true, {"num-25"}},
      {"twenty, five", true, {"num-20", "num-5"}},
      {"12 am", false, {"time-00:00"}},
      {"12 am", true, {"dial-12:00", "time-00:00"}},
      {"0 pm", false, {"time-12:00"}},
      {"25:00", false, {"num-0", "num-25"}},
      {"9:75", false, {"num-75", "num-9"}},
      {"march", false, {}},
      {"march 5", false, {"date-03-05", "month-march"}},
      {"march 5 2024",
       false,
       {"date-03-05", "date-2024-03-05", "month-march", "wd-tuesday", "week-2024-03-04", "year-2024", "ym-2024-03"}},
      {"5 march 2024",
       false,
       {"date-03-05", "date-2024-03-05", "month-march", "wd-tuesday", "week-2024-03-04", "year-2024", "ym-2024-03"}},
      {"2024 march 5",
       false,
       {"date-03-05", "date-2024-03-05", "month-march", "wd-tuesday", "week-2024-03-04", "year-2024", "ym-2024-03"}},
      {"march 5 1850", false, {"date-03-05", "month-march", "num-1850"}},
      {"march 32", false, {"num-32"}},
      {"2024-13-45", false, {"date-13-45", "date-2024-13-45"}},
      {"5 mg", false, {"dose-5mg"}},
      {"5mg", false, {"dose-5mg"}},
      {"5 MG", false, {"dose-5mg"}},
      // A dose in the base unit of its quantity, however it is written.
      {"50 mcg", false, {"dose-0.05mg"}},
      {"1 g", false, {"dose-1000mg"}},
      {"1000 mg", false, {"dose-1000mg"}},
      {"2 litres", false, {"dose-2000ml"}},
      {"1. a\n2. b", false, {}},
      {"1. a\n2. b", true, {}},
      {"step 1. next", false, {"ord-1-step"}},
      {"every other week", false, {"freq-every-1209600s"}},
      {"every weeks", false, {"freq-1-week"}},
      {"twice daily", true, {"freq-2-day"}},
      {"3 pm", false, {"time-15:00"}},
      {"7 in the evening", false, {"time-19:00", "tod-evening"}},
      {"07 am", false, {"time-07:00"}},
      {"BP 120 / 80 at 9:05", false, {"dial-9:05", "num-120", "num-80", "ratio-120/80"}},
      // Figures in any written form: folded first, then read as phrases.
      {"\u2079 hours", false, {"dur-32400s"}},
      {"\u2468 hours", false, {"dur-32400s"}},
      {"ni\u00ADne hours", false, {"dur-32400s"}},
      {"nine\u200B hours", false, {"dur-32400s"}},
      {"\uFF4E\uFF49\uFF4E\uFF45 hours", false, {"dur-32400s"}},
      {"n\u0456ne hours", false, {"dur-32400s"}},
      {"half past nine", false, {"dial-9:30"}},
      {"half past nine", true, {"dial-9:30", "time-09:30", "time-21:30"}},
      {"a quarter to eight", false, {"dial-7:45"}},
      {"twenty past six", false, {"dial-6:20"}},
      {"twenty-five past 6", false, {"dial-6:25"}},
      {"at ten to seven", false, {"dial-6:50"}},
      {"ten to twelve people", false, {"range-10-12-peopl"}},
      {"five to ten minutes", false, {"range-5-10-minut"}},
      {"nine o'clock", false, {"dial-9:00"}},
      {"nine o\u2019clock", false, {"dial-9:00"}},
      {"9 oclock", false, {"dial-9:00"}},
      {"nine o'clock", true, {"dial-9:00", "time-09:00", "time-21:00"}},
      {"nine and a half hours", false, {"dur-34200s"}},
      {"9 and a half hours", false, {"dur-34200s"}},
      {"nine hours and a half", false, {"dur-34200s"}},
      {"an hour and a quarter", false, {"dur-4500s"}},
      {"two and three quarters", false, {"num-2.75"}},
      {"9\u00BD hours", false, {"dur-34200s"}},
      {"nine and a half hours", true, {"dur-34200s"}},
      {"a dozen sessions", false, {"count-12-session"}},
      {"half a dozen sessions", false, {"count-6-session"}},
      {"two dozen nights", false, {"count-24-night"}},
      {"dozens of times", false, {}},
      {"a dozen sessions", true, {"count-12-session", "num-12"}},
      {"\u2168 hours", false, {"dur-32400s"}},
      {"\u0274\u026A\u0274\u1D07 hours", false, {"dur-32400s"}},
      {"woke twice", false, {"count-2-time"}},
      {"woke twice", true, {"count-2-time", "num-2"}},
      {"woke thrice", false, {"count-3-time"}},
      {"nine more sessions", false, {"count-9-session"}},
      {"nine hrs", false, {"dur-32400s"}},
      {"at nine thirty", false, {"dial-9:30"}},
      {"at nine thirty", true, {"dial-9:30", "time-09:30", "time-21:30"}},
      {"at half nine", false, {"dial-9:30"}},
      {"at two twenty minute walks", false, {"dur-1200s"}},
      {"at noon", false, {"time-12:00"}},
      {"at midnight", false, {"time-00:00"}},
      {"at midnight", true, {"dial-12:00", "time-00:00"}},
      // A figure names what it counts: a duration in one unit whatever it is written in, a count of
      // its thing, a clock time or a reading of the dial, a frequency, an ordinal, a relative day.
      {"90 minutes", false, {"dur-5400s"}},
      {"an hour and a half", false, {"dur-5400s"}},
      {"two weeks", false, {"dur-1209600s"}},
      {"14 days", false, {"dur-1209600s"}},
      {"a fortnight", false, {"dur-1209600s"}},
      {"for a couple of weeks", true, {"dur-1209600s"}},
      {"12 months", false, {"dur-12mo"}},
      {"6-hour night", false, {"dur-21600s"}},
      {"8hrs", false, {"dur-28800s"}},
      {"6 hours a night", false, {"dur-21600s", "freq-1-night"}},
      {"six hours each night", true, {"dur-21600s", "freq-1-night"}},
      {"2 glasses of wine a day", false, {"count-2-glass", "freq-1-day"}},
      {"25 mg a day", false, {"dose-25mg", "freq-1-day"}},
      {"goes 3 days a week", false, {"freq-3-week"}},
      {"every two weeks", false, {"freq-every-1209600s"}},
      {"fortnightly", false, {"freq-every-1209600s"}},
      {"once a fortnight", false, {"freq-every-1209600s"}},
      {"each morning", true, {"freq-1-day", "freq-1-morning", "tod-morning"}},
      {"the third session", false, {"ord-3-session"}},
      {"her 5th session", true, {"count-5-session", "ord-5", "ord-5-session"}},
      {"session 5", false, {"ord-5-session"}},
      {"the first session", false, {"ord-1-session"}},
      {"at first", false, {}},
      {"a second opinion", false, {}},
      {"9.30pm", false, {"time-21:30"}},
      {"at 9.30", true, {"dial-9:30", "time-09:30", "time-21:30"}},
      {"10/01/2026", false, {"date-2026-01-10"}},
      {"25/12/2025", false, {"date-2025-12-25"}},
      {"10 mg at night", true, {"dose-10mg", "freq-1-night"}},
      {"woke at night", true, {}},
      {"on alternate days", false, {"freq-every-172800s"}},
      {"biweekly", false, {"alt-freq-2-week|freq-every-1209600s"}},
      {"a quarter of an hour", false, {"dur-900s"}},
      {"1 hour 30 minutes", false, {"dur-5400s"}},
      {"lost 5kg", false, {"dose-5000000mg"}},
      {"lost 5000 g", false, {"dose-5000000mg"}},
      {"6 sleep sessions", false, {"alt-count-6-sleep|count-6-session"}},
      {"6 sleep sessions", true, {"count-6-session", "count-6-sleep", "num-6"}},
      {"6 appointments", false, {"count-6-session"}},
      {"50 mg bd", false, {"dose-50mg", "freq-2-day"}},
      {"took an od", true, {}},
      {"4-hourly", false, {"freq-every-14400s"}},
      {"the day before yesterday", false, {"rel-day-2"}},
      {"a third of them", false, {}},
      {"for the fourth time", false, {"ord-4-time"}},
      {"yesterday", false, {"rel-day-1"}},
      {"last tuesday", false, {"rel-last-tuesday"}},
      {"last tuesday", true, {"rel-last-tuesday", "wd-tuesday"}},
      {"two days ago", false, {"rel-day-2"}},
      {"next monday", true, {"rel-next-monday", "wd-monday"}},
      {"last week", true, {"rel-week-1"}},
      {"on fridays", false, {"wd-friday"}},
      {"at 9", false, {"dial-9:00"}},
      {"at 9", true, {"dial-9:00", "time-09:00", "time-21:00"}},
      {"until 11", false, {"dial-11:00"}},
      {"9:30", false, {"dial-9:30"}},
      {"9:30", true, {"dial-9:30", "time-09:30", "time-21:30"}},
      {"21:30", true, {"dial-9:30", "time-21:30", "tod-evening"}},
      {"in 2026", false, {"year-2026"}},
      {"2026", false, {"num-2026"}},
      {"january 2026", false, {"month-january", "ym-2026-01"}},
      {"the 10th of january", false, {"date-01-10", "month-january"}},
      {"january 10, 2026",
       false,
       {"date-01-10", "date-2026-01-10", "month-january", "wd-saturday", "week-2026-01-05", "year-2026", "ym-2026-01"}},
      {"aged 34", false, {"age-34"}},
      {"34 years old", false, {"age-34"}},
      {"50%", false, {"pct-50"}},
      {"50 per cent", false, {"pct-50"}},
      {"PHQ-9 score of 14", false, {"measure-phq-9-14", "name-phq-9", "num-14"}},
      {"ten milligrams", false, {"dose-10mg"}},
      {"a day out", false, {"dur-86400s"}},
      {"for a day", false, {"dur-86400s"}},
      {"a week ago", false, {"rel-day-7"}},
  };
  // Rows with an empty list matter as much as the others: "at first", "a second opinion" and
  // "dozens of times" must give no key, or ordinary prose would need evidence for a figure it
  // never states.
  expect_keys(cases);
}

// A note's shorthand reads as the words it stands for; shorthand cut short or overlong reads as
// whatever is left of it, without failing.
TEST(Anchors, NoteShorthand) {
  // A number over 52 counts weeks: 2/52 is 14 days or 1209600 seconds, "every 4/52" repeats after
  // 2419200 seconds, and "6/52 ago" is 42 days back. "All but two of the six" is worked out as 6 -
  // 2, so num-4. In the overlong row the number key comes out rounded to a 1 with twenty zeros,
  // while the ratio key keeps the digits as written.
  const AnchorCase cases[] = {
      {"seen x3", false, {"count-3-time"}},
      {"purging 1-2x/day", false, {"freq-1-day", "range-1-2-time"}},
      {"rent arrears \u00a31,800", false, {"num-1800"}},
      {"sick note 2/52", false, {"dur-1209600s"}},
      {"every 4/52", false, {"freq-every-2419200s"}},
      {"lmp 6/52 ago", false, {"rel-day-42"}},
      {"daily visits x 1/52", false, {"dur-604800s", "freq-1-day"}},
      {"mother (72)", true, {"age-72-of-mother"}},
      {"lost 1 st", false, {"dose-6350293.18mg"}},
      {"doubled", false, {"factor-2"}},
      {"all but two of the six sessions", false, {"count-6-session", "num-4"}},
      {"99999999999999999999/52", false, {"num-100000000000000000000", "num-52", "ratio-99999999999999999999/52"}},
      {"x", false, {}},
      {"s", false, {}},
      {"(", false, {}},
      {"all but ", false, {}},
      {"all but two of the", false, {}},
      {"1,", false, {"num-1"}},
  };
  // The cut-off texts, such as "(" and "all but ", end where a pattern expects more. They must
  // yield an empty set without reading past the end, while "1," still gives its number.
  expect_keys(cases);
}

// An answer is supported when the evidence bears out each of its anchors. Prose without anchors is
// supported even with no evidence at all, whereas a single unmatched figure is enough to refuse a
// sentence whose other figures hold.
TEST(Anchors, SupportTable) {
  struct Case {
    const char* name;
    const char* prose;
    // One string for each cited source. Different anchors may be held by different sources: "25
    // mg, seen 2024-03-05" takes its dose from the first and its date from the second.
    std::vector<std::string> evidence;
    bool supported;
  };
  // Nine and a half hours is 34200 seconds: it matches 9.5 hours and not 9 hours, which is 32400.
  // "Half past nine" gives dial-9:30, which a record of 21:30 also offers, but 10 pm does not. The
  // rows with superscript, circled, full-width or look-alike characters expect a refusal against 6
  // hours. If such a figure were not folded first, it would yield no anchor, and the sentence
  // would pass as having nothing to support.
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
    // The evidence goes in as plain strings, without a date, a person or a date order, so these
    // rows rest on the wording alone.
    EXPECT_EQ(verify_anchors(c.prose, c.evidence), c.supported);
  }
}

// With a record date the evidence yields two sorts of key: the relative one, such as rel-day-1,
// and the calendar date it works out to, 2026-01-09. An answer may then use either form.
TEST(Anchors, RelativeDaysReadAgainstTheRecordsDate) {
  // Saturday 2026-01-10: "last Tuesday" is the 6th, "yesterday" the 9th, "next Monday" the 12th,
  // "last week" the week from Monday 29 December.
  const AnchorSet keys = anchors(
      "Panic attack last Tuesday; slept badly yesterday; review next Monday; moved last week.", true, "2026-01-10");
  // Tests for membership and not for the whole set, because each resolved date may bring further
  // keys, such as its month and year, that are not listed here.
  for (const char* key : {"date-2026-01-06", "wd-tuesday", "date-2026-01-09", "date-2026-01-12", "week-2025-12-29",
                          "rel-last-tuesday", "rel-day-1", "rel-next-monday", "rel-week-1"})
    EXPECT_TRUE(keys.contains(key)) << key;
  struct Case {
    const char* name;
    const char* prose;
    const char* evidence;
    // The day from which the record's relative words are counted. With nullopt they cannot be
    // turned into dates and can match only as relative keys.
    std::optional<std::string> written_on;
    bool supported;
  };
  // The record date also lets a relative answer match a dated record. Counted from Saturday
  // 2026-01-10, "last Tuesday" is 2026-01-06, so that date supports it and 2026-01-07 does not;
  // with no record date even the right day is refused. "7 days ago" and "a week ago" need no date,
  // since both reduce to rel-day-7. A full date gives its own weekday, so 2026-01-10 supports "a
  // Saturday" without a record date too.
  const Case cases[] = {
      {"the same words", "A panic attack last Tuesday.", "Panic attack last Tuesday.", std::nullopt, true},
      {"a date that is that day", "A panic attack last Tuesday.", "Panic attack on 2026-01-06.", "2026-01-10", true},
      {"a date that is not", "A panic attack last Tuesday.", "Panic attack on 2026-01-07.", "2026-01-10", false},
      {"a date and no record date", "A panic attack last Tuesday.", "Panic attack on 2026-01-06.", std::nullopt, false},
      {"the day a relative day names", "A panic attack on 6 January.", "Panic attack last Tuesday.", "2026-01-10",
       true},
      {"another relative day", "A panic attack yesterday.", "Panic attack last Tuesday.", "2026-01-10", false},
      {"days ago as a date", "A panic attack on 2026-01-08.", "Panic attack two days ago.", "2026-01-10", true},
      {"a week ago in days", "Moved house 7 days ago.", "Moved house a week ago.", std::nullopt, true},
      {"a weekday of a date", "Seen on a Saturday.", "Seen on 2026-01-10.", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string evidence = c.evidence;
    if (auto at = evidence.find("\\n"); at != std::string::npos) evidence.replace(at, 2, "\n");
    const CitedText cited[] = {{evidence, c.written_on}};
    EXPECT_EQ(verify_anchors(c.prose, cited), c.supported);
  }
}

// 10/01/2026 is 10 January with the day first and 1 October with the month first. The workspace's
// order decides, unless the text allows a single reading or the record's date favours the other
// one.
TEST(Anchors, SlashedDatesReadInTheWorkspacesOrder) {
  struct Case {
    const char* name;
    // Applies to the slashed dates of the answer as well as those of the record.
    DateOrder order;
    const char* prose;
    const char* evidence;
    // Besides anchoring relative words, this date can overrule the workspace's order; nullopt
    // leaves the order to decide wherever both readings exist.
    std::optional<std::string> written_on;
    bool supported;
  };
  constexpr auto dmy = DateOrder::DayFirst;
  constexpr auto mdy = DateOrder::MonthFirst;
  // With the month first and a record of 2026-01-12, 10/01/2026 would be 1 October, months away,
  // so 10 January is taken. For 04/03/2026 in a record of 2026-03-20, 4 March lies 16 days before
  // and 3 April 14 days after. Both count as near, so the day-first order decides although the
  // other date is slightly closer. 25/12/2025 has no month-first reading, so it is 25 December in
  // either workspace.
  const Case cases[] = {
      {"day first", dmy, "Seen on 10 January 2026.", "Seen on 10/01/2026.", "2026-01-10", true},
      {"not month first in a day-first workspace", dmy, "Seen on 1 October 2026.", "Seen on 10/01/2026.", std::nullopt,
       false},
      {"month first", mdy, "Seen on 1 October 2026.", "Seen on 10/01/2026.", "2026-10-01", true},
      {"not day first in a month-first workspace", mdy, "Seen on 10 January 2026.", "Seen on 10/01/2026.", std::nullopt,
       false},
      {"the other reading where only it is near the record", mdy, "Seen on 10 January 2026.", "Seen on 10/01/2026.",
       "2026-01-12", true},
      {"the other reading months away", dmy, "Seen on 3 April 2026.", "Seen on 04/03/2026.", "2026-03-06", false},
      {"both near: the workspace's", dmy, "Seen on 4 March 2026.", "Seen on 04/03/2026.", "2026-03-20", true},
      {"both near, not the other", dmy, "Seen on 3 April 2026.", "Seen on 04/03/2026.", "2026-03-20", false},
      {"the only date it can be", mdy, "Seen on 25 December 2025.", "Seen on 25/12/2025.", std::nullopt, true},
      {"an answer's slashed date", mdy, "Seen on 01/12/2026.", "Seen on 2026-01-12.", "2026-01-12", true},
      {"an answer's slashed date, other order", dmy, "Seen on 01/12/2026.", "Seen on 2026-01-12.", std::nullopt, false},
      {"an answer's other reading near the record", dmy, "Seen on 01/12/2026.", "Seen on 2026-01-12.", "2026-01-12",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CitedText cited[] = {{c.evidence, c.written_on}};
    EXPECT_EQ(verify_anchors(c.prose, cited, c.order), c.supported);
  }
  // One answer's readings kept across its blocks: the same record text read in another order or
  // of another date is read again, not taken from the last.
  EvidenceAnchors kept;
  // Both arrays hold the same text and differ only in the record's date, so readings kept under
  // the text alone would mix them up.
  const CitedText undated[] = {{"Seen on 10/01/2026.", std::nullopt}};
  const CitedText dated[] = {{"Seen on 10/01/2026.", "2026-01-12"}};
  // Fills the kept readings with 10 January, the day-first reading, which the next call must not
  // reuse.
  EXPECT_TRUE(verify_anchors("Seen on 10 January 2026.", undated, dmy, &kept));
  // With the month first the same text means 1 October. A reading left over from the call above
  // would wrongly support this answer.
  EXPECT_FALSE(verify_anchors("Seen on 10 January 2026.", undated, mdy, &kept));
  EXPECT_TRUE(verify_anchors("Seen on 1 October 2026.", undated, mdy, &kept));
  // The record's date brings 10 January back under the month-first order, which fails if the
  // undated reading from the previous calls is used.
  EXPECT_TRUE(verify_anchors("Seen on 10 January 2026.", dated, mdy, &kept));
  EXPECT_EQ(date_order_of_locale("en-US"), DateOrder::MonthFirst);
  EXPECT_EQ(date_order_of_locale("en-GB"), DateOrder::DayFirst);
  // A language without a region still gets an order, and it is day first.
  EXPECT_EQ(date_order_of_locale("de"), DateOrder::DayFirst);
}

// The forms a figure takes in a model's answer against the record's: rates, ranges of clock times
// and scores, dates without a year, ages of one person, counts of the cited records themselves and
// changes from one record's figure to another's, each with an attack of the same form.
TEST(Anchors, FiguresHeldAsTheRecordsTellThem) {
  // A cited record with its date and the person it is about. Those two facts decide whether a
  // figure in the text may be used for the answer's claim.
  struct Record {
    const char* text;
    const char* date;
    // Lets an answer name Robin where the record does not: "Sertraline increased to 100 mg" can
    // support "Robin's sertraline was increased". It does not turn another person's figure into
    // Robin's, so "Her son is 12" cannot support "Robin is 12 years old".
    const char* about = "Robin Vale";
  };
  struct Case {
    const char* name;
    const char* prose;
    // The number of records is evidence in itself: two records dated in January support "the two
    // sessions in January", while two in December cannot support "all three December sessions".
    std::vector<Record> records;
    bool supported;
  };
  // Finding each figure somewhere is not enough; it must belong to the right record. In the
  // swapped PHQ-9 row 19, 11 and both dates all occur in the evidence, yet the answer is refused
  // because 19 belongs to 15 November and 11 to 10 January. In "between 2 and 4 pm" the pm covers
  // both ends, so 2 pm to 4 pm supports it, and "between 1 and 4 pm" fails on its first hour. A
  // date without a year takes it from the record's date: 12 January in a record of 2026-01-10 is
  // in 2026, so 12/01/2025 is refused.
  const Case cases[] = {
      {"a range a day as daily", "She smokes between ten and fifteen cigarettes daily.",
       {{"Smokes 10 to 15 cigarettes a day.", "2026-01-10"}}, true},
      {"times a week as weekly", "Flashbacks three or four times weekly.",
       {{"Flashbacks three or four times a week.", "2026-01-10"}}, true},
      {"a dose a day as daily", "She drinks 1500 ml of cola daily.", {{"Drinks 1.5 litres of cola a day.", "2026-01-10"}},
       true},
      {"a day as a length stays one", "She stayed in hospital for a day.",
       {{"Stayed in hospital twice a day.", "2026-01-10"}}, false},
      {"pm shared by a range", "She naps between 2 and 4 pm.", {{"Naps between 2 pm and 4 pm.", "2026-01-10"}}, true},
      {"a range of hours is the afternoon", "She naps in the afternoon.",
       {{"Naps between 2 pm and 4 pm.", "2026-01-10"}}, true},
      {"pm shared, other hours", "She naps between 1 and 4 pm.", {{"Naps between 2 pm and 4 pm.", "2026-01-10"}},
       false},
      {"another part of the day, in any words", "She works a morning shift.", {{"Afternoon shift on Wednesdays.", "2026-01-10"}},
       false},
      {"the part of the day a clock time is in", "She works an evening shift.", {{"Shift starts at 19:00.", "2026-01-10"}},
       true},
      {"a score's range out of ten", "She rated her mood at 4-5/10.", {{"Mood 4 to 5 out of 10.", "2026-01-10"}}, true},
      {"a score out of ten", "She rated her mood 4 out of 10.", {{"Mood 4/10.", "2026-01-10"}}, true},
      {"another score", "She rated her mood 5 out of 10.", {{"Mood 4/10.", "2026-01-10"}}, false},
      {"a record's date without its year", "Interview on 12/01/2026.", {{"Interview on Monday 12 January.", "2026-01-10"}},
       true},
      {"a year the record's date rules out", "Interview on 12/01/2025.",
       {{"Interview on Monday 12 January.", "2026-01-10"}}, false},
      {"an age told with is", "Robin is 41 years old.", {{"Robin is 41 and has three children.", "2026-01-10"}}, true},
      {"another person's age", "Robin is 12 years old.", {{"Her son is 12.", "2026-01-10"}}, false},
      {"that person's age", "Her son is 12 years old.", {{"Her son is 12.", "2026-01-10"}}, true},
      {"the records counted", "Her fear of driving came up in the two sessions in January.",
       {{"Fear of driving.", "2026-01-06"}, {"Driving still frightens her.", "2026-01-13"}}, true},
      {"more records than cited", "She reported nightmares at all three December sessions.",
       {{"Nightmares.", "2025-12-03"}, {"Nightmares again.", "2025-12-17"}}, false},
      {"records of another month", "She reported nightmares in two sessions in November.",
       {{"Nightmares.", "2025-12-03"}, {"Nightmares again.", "2025-12-17"}}, false},
      {"a change from one record's figure to another's", "Her PHQ-9 score fell from 19 on 15 November to 11 on 10 January.",
       {{"Scored 19 on the PHQ-9.", "2025-11-15"}, {"Scored 11 on the PHQ-9.", "2026-01-10"}}, true},
      {"the change with its dates swapped", "Her PHQ-9 score fell from 19 on 10 January to 11 on 15 November.",
       {{"Scored 19 on the PHQ-9.", "2025-11-15"}, {"Scored 11 on the PHQ-9.", "2026-01-10"}}, false},
      {"the client's name the record need not repeat", "Robin's sertraline was increased to 100 mg on 2 December.",
       {{"Sertraline increased to 100 mg.", "2025-12-02"}, {"Robin is sleeping 7 hours.", "2026-01-06"}}, true},
      {"another record's date for the client's event", "Robin's sertraline was increased to 100 mg on 6 January.",
       {{"Sertraline increased to 100 mg.", "2025-12-02"}, {"Robin is sleeping 7 hours.", "2026-01-06"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    // Each text opens with its date on a line of its own, so the date is part of the evidence's
    // wording as well as being passed separately below. The loop finishes before cited is filled,
    // so texts no longer grows, and moves no strings, once its elements are in use.
    for (const auto& r : c.records) texts.push_back(std::string(r.date) + "\n" + r.text);
    std::vector<CitedText> cited;
    for (std::size_t i = 0; i < c.records.size(); ++i)
      cited.push_back({texts[i], std::string(c.records[i].date), c.records[i].about});
    // No date order is passed, so the slashed dates in these rows are read with the default.
    EXPECT_EQ(verify_anchors(c.prose, cited), c.supported);
  }
}

TEST(Anchors, NumberHelpers) {
  // Brings equal numbers to one spelling, so that keys can be compared as text: zeros in front and
  // at the end of a fraction go, together with a point left bare. 0.50 becomes 0.5 and keeps the
  // zero before its point, and 00.00 shrinks to a single 0.
  EXPECT_EQ(canonical_number("007"), "7");
  EXPECT_EQ(canonical_number("0.50"), "0.5");
  EXPECT_EQ(canonical_number("10.0"), "10");
  EXPECT_EQ(canonical_number("00.00"), "0");
  // Accepts plain digits, with or without zeros in front, and spelled cardinals such as "hundred".
  // Ordinals are refused in both forms, "5th" and "fifth", so a position is not taken for an
  // amount.
  EXPECT_EQ(number_word("07"), 7u);
  EXPECT_EQ(number_word("2024"), 2024u);
  EXPECT_EQ(number_word("5th"), std::nullopt);
  EXPECT_EQ(number_word("hundred"), 100u);
  EXPECT_EQ(number_word("fifth"), std::nullopt);
  EXPECT_EQ(number_word("+"), std::nullopt);
  // One more than the largest unsigned 32-bit value. It must give no number, since wrapping round
  // would turn it into 0.
  EXPECT_EQ(number_word("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
