#include "domain/assistant/grounding/figure_words.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/assistant/grounding/assertion_status.hpp"
#include "domain/assistant/grounding/term_support.hpp"
#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/assistant/grounding/word_tables.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace chr = std::chrono;
// Its own namespace: the library is compiled in batches, and other files' helpers share names.
namespace figure_scan {
namespace {

constexpr std::array<std::string_view, 12> kCalendarMonths{"january",   "february", "march",    "april",
                                                           "may",       "june",     "july",     "august",
                                                           "september", "october",  "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdayNames{"monday", "tuesday",  "wednesday", "thursday",
                                                        "friday", "saturday", "sunday"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

std::string zero_padded(std::uint32_t value, std::size_t width) {
  std::string out = std::to_string(value);
  while (out.size() < width) out.insert(out.begin(), '0');
  return out;
}

// Locale-independent, so keys compare the same in every desktop language.
std::string decimal(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
  return canonical_number(std::string_view(buffer, written.ptr));
}

std::string signed_offset(long long offset) {
  return (offset < 0 ? "-" : "+") + std::to_string(offset < 0 ? -offset : offset);
}

std::string date_key(chr::year_month_day date) {
  return "date-" + zero_padded(static_cast<std::uint32_t>(static_cast<int>(date.year())), 4) + "-" +
         zero_padded(static_cast<unsigned>(date.month()), 2) + "-" + zero_padded(static_cast<unsigned>(date.day()), 2);
}

std::string month_key(chr::year_month_day date) {
  return "ym-" + zero_padded(static_cast<std::uint32_t>(static_cast<int>(date.year())), 4) + "-" +
         zero_padded(static_cast<unsigned>(date.month()), 2);
}

chr::sys_days monday_of(chr::sys_days day) {
  const unsigned from_monday = (chr::weekday(day).c_encoding() + 6) % 7;
  return day - chr::days(from_monday);
}

std::string week_key(chr::sys_days day) { return "week-" + date_key(chr::year_month_day(monday_of(day))).substr(5); }

std::optional<std::size_t> weekday_index(std::string_view word) {
  if (word.ends_with('s')) word.remove_suffix(1);
  for (std::size_t d = 0; d < kWeekdayNames.size(); ++d)
    if (kWeekdayNames[d] == word) return d;
  return std::nullopt;
}

// A note's short form of a weekday ("tue", "thurs"); with `english_words` also those that are
// English words too ("wed", "sat", "sun").
std::optional<std::size_t> short_weekday(std::string_view word, bool english_words) {
  static constexpr std::tuple<std::string_view, std::size_t, bool> kShortDays[] = {
      {"mon", 0, false},  {"tue", 1, false}, {"tues", 1, false}, {"wed", 2, true},
      {"weds", 2, false}, {"thu", 3, false}, {"thur", 3, false}, {"thurs", 3, false},
      {"fri", 4, false},  {"sat", 5, true},  {"sun", 6, true}};
  for (const auto& [form, day, english] : kShortDays)
    if (form == word && (english_words || !english)) return day;
  return std::nullopt;
}

std::optional<std::uint32_t> calendar_month(std::string_view word) {
  for (std::size_t m = 0; m < kCalendarMonths.size(); ++m)
    if (kCalendarMonths[m] == word) return static_cast<std::uint32_t>(m + 1);
  return std::nullopt;
}

// Units of time as seconds, or as months for the calendar's months and years.
struct TimeUnit {
  double factor = 1;
  bool months = false;
  std::string_view name;
};

std::optional<TimeUnit> time_unit(std::string_view word) {
  static constexpr std::pair<std::string_view, TimeUnit> kUnits[] = {
      {"second", {1, false, "second"}},
      {"seconds", {1, false, "second"}},
      {"sec", {1, false, "second"}},
      {"secs", {1, false, "second"}},
      {"minute", {60, false, "minute"}},
      {"minutes", {60, false, "minute"}},
      {"min", {60, false, "minute"}},
      {"mins", {60, false, "minute"}},
      {"hour", {3600, false, "hour"}},
      {"hours", {3600, false, "hour"}},
      {"hr", {3600, false, "hour"}},
      {"hrs", {3600, false, "hour"}},
      {"h", {3600, false, "hour"}},
      {"day", {86400, false, "day"}},
      {"days", {86400, false, "day"}},
      {"week", {604800, false, "week"}},
      {"weeks", {604800, false, "week"}},
      {"wk", {604800, false, "week"}},
      {"wks", {604800, false, "week"}},
      {"fortnight", {1209600, false, "fortnight"}},
      {"fortnights", {1209600, false, "fortnight"}},
      {"month", {1, true, "month"}},
      {"months", {1, true, "month"}},
      {"year", {12, true, "year"}},
      {"years", {12, true, "year"}},
      {"yr", {12, true, "year"}},
      {"yrs", {12, true, "year"}},
  };
  for (const auto& [form, unit] : kUnits)
    if (form == word) return unit;
  return std::nullopt;
}

std::string duration_key(double amount, const TimeUnit& unit) {
  return "dur-" + decimal(amount * unit.factor) + (unit.months ? "mo" : "s");
}

// The periods a frequency counts in: "a night", "per week", "every morning".
std::optional<std::string_view> period_of(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kPeriods[] = {
      {"day", "day"},         {"days", "day"},         {"night", "night"},         {"nights", "night"},
      {"week", "week"},       {"weeks", "week"},       {"month", "month"},         {"months", "month"},
      {"year", "year"},       {"years", "year"},       {"morning", "morning"},     {"mornings", "morning"},
      {"evening", "evening"}, {"evenings", "evening"}, {"fortnight", "fortnight"}, {"afternoon", "afternoon"},
  };
  for (const auto& [form, period] : kPeriods)
    if (form == word) return period;
  return std::nullopt;
}

std::optional<std::string_view> period_adverb(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kAdverbs[] = {
      {"daily", "day"},   {"nightly", "night"}, {"weekly", "week"},           {"monthly", "month"},
      {"yearly", "year"}, {"annually", "year"}, {"fortnightly", "fortnight"},
  };
  for (const auto& [form, period] : kAdverbs)
    if (form == word) return period;
  return std::nullopt;
}

std::optional<std::string_view> dose_unit(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kDoses[] = {
      {"mg", "mg"},         {"milligram", "mg"},   {"milligrams", "mg"}, {"mcg", "mcg"},
      {"microgram", "mcg"}, {"micrograms", "mcg"}, {"g", "g"},           {"gram", "g"},
      {"grams", "g"},       {"ml", "ml"},          {"millilitre", "ml"}, {"millilitres", "ml"},
      {"milliliter", "ml"}, {"milliliters", "ml"}, {"l", "l"},           {"litre", "l"},
      {"litres", "l"},      {"liter", "l"},        {"liters", "l"},      {"pint", "pint"},
      {"pints", "pint"},    {"stone", "stone"},    {"stones", "stone"},  {"lb", "lb"},
      {"lbs", "lb"},
  };
  for (const auto& [form, unit] : kDoses)
    if (form == word) return unit;
  return std::nullopt;
}

// What a spelled number must count to be a figure of prose ("three sessions"; "three worries"
// and "one of the goals" are prose).
constexpr std::string_view kCountUnits[] = {
    "time",      "times",      "session", "sessions", "tablet",      "tablets",     "pill",   "pills",
    "dose",      "doses",      "drink",   "drinks",   "cup",         "cups",        "unit",   "units",
    "night",     "nights",     "kg",      "km",       "mile",        "miles",       "glass",  "glasses",
    "cigarette", "cigarettes", "episode", "episodes", "occasion",    "occasions",   "attack", "attacks",
    "morning",   "mornings",   "evening", "evenings", "appointment", "appointments"};

// Words that may stand between an amount and its unit ("nine more hours").
constexpr std::string_view kAmountAdjectives[] = {"more",     "further", "full",       "whole",       "long",
                                                  "short",    "extra",   "additional", "consecutive", "straight",
                                                  "separate", "broken",  "hour",       "minute"};

// Words an amount does not count: after one the amount stands bare ("6 of them").
constexpr std::string_view kNotCounted[] = {
    "a",     "an",      "the",   "and",    "or",    "but",   "of",   "to",     "in",      "on",     "at",      "for",
    "with",  "by",      "from",  "as",     "than",  "then",  "that", "this",   "these",   "those",  "it",      "its",
    "he",    "she",     "they",  "him",    "her",   "them",  "his",  "their",  "we",      "you",    "i",       "is",
    "was",   "were",    "are",   "be",     "been",  "has",   "had",  "have",   "do",      "did",    "not",     "no",
    "so",    "if",      "out",   "up",     "over",  "under", "per",  "into",   "about",   "after",  "before",  "since",
    "until", "till",    "while", "when",   "where", "which", "who",  "what",   "each",    "every",  "all",     "any",
    "some",  "most",    "less",  "least",  "few",   "many",  "much", "very",   "also",    "too",    "just",    "only",
    "still", "even",    "both",  "either", "nor",   "yet",   "own",  "other",  "same",    "last",   "next",    "ago",
    "later", "earlier", "back",  "off",    "away",  "again", "now",  "around", "between", "during", "against", "s",
    "am",    "pm",      "x",     "percent"};

// Where a bare hour is a clock time ("at 9", "by ten").
constexpr std::string_view kClockContext[] = {"at", "by", "until", "till", "around", "before", "after", "from"};
constexpr std::string_view kYearContext[] = {"in",   "since",  "during", "of",    "by",   "until", "till",
                                             "from", "before", "after",  "early", "late", "mid"};
// Words between "three of" and the records it counts ("three of her sessions").
constexpr std::string_view kPickedFrom[] = {"her", "his", "their", "the", "these", "those", "our", "my"};
// The records themselves, counted across the cited ones.
constexpr std::string_view kRecordWords[] = {"session", "sessions", "appointment", "appointments",
                                             "note",    "notes",    "record",      "records"};
// Nouns a number after them ranks ("session 5" is the fifth session).
constexpr std::string_view kOrdinalHeads[] = {"session", "visit", "appointment", "meeting", "module", "step",
                                              "stage",   "phase", "level",       "round",   "week"};

// What may follow "a day", "a week" as a length of time.
constexpr std::string_view kDurationAfter[] = {"ago", "later", "earlier", "before", "after", "and", "long", "or"};

// Words before "a day", "a week" that make it a length of time, not a rate.
constexpr std::string_view kLengthBefore[] = {"for", "in", "within", "over", "after", "than", "about", "nearly",
                                              "almost", "only", "just", "half", "took", "spent", "lasted"};
constexpr std::string_view kTens[] = {"twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

std::optional<std::uint32_t> ordinal_word(std::string_view word) {
  static constexpr std::pair<std::string_view, std::uint32_t> kOrdinals[] = {
      {"first", 1},      {"second", 2},       {"third", 3},       {"fourth", 4},      {"fifth", 5},
      {"sixth", 6},      {"seventh", 7},      {"eighth", 8},      {"ninth", 9},       {"tenth", 10},
      {"eleventh", 11},  {"twelfth", 12},     {"thirteenth", 13}, {"fourteenth", 14}, {"fifteenth", 15},
      {"sixteenth", 16}, {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}, {"twentieth", 20},
      {"thirtieth", 30},
  };
  for (const auto& [form, value] : kOrdinals)
    if (form == word) return value;
  return std::nullopt;
}

// A word that names whom an answer's "… is 12" tells the age of: a name, "she", "her son".
bool names_person(std::string_view word) {
  return word == "she" || word == "he" || word == "they" || is_proper_name(word) || names_other_person(word);
}

bool ordinal_suffix(std::string_view glued) { return glued == "st" || glued == "nd" || glued == "rd" || glued == "th"; }

// One word or one number of the scanned text.
struct Token {
  std::string text;
  bool number = false;
  // Digits written onto a word ("PHQ-9", "v2"): part of a name, never an amount.
  bool term = false;
  // Letters written onto the digits ("5th", "2x", "8hrs").
  std::string glued;
  // Only white space, or one hyphen, since the token before.
  bool joined = false;
  bool percent = false;
  // A figure read by its pattern (a clock time, a dose, a date) stands just before.
  bool after_blank = false;
  bool after_dose = false;
};

std::size_t letters_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    std::size_t next = i;
    if (!is_alphabetic(decode_at(text, next))) break;
    i = next;
  }
  return i;
}

std::vector<Token> tokens_of(std::string_view work) {
  std::vector<Token> out;
  bool clean = true;
  bool hyphen = false;
  bool word_before = false;
  bool blanked = false;
  bool dose = false;
  std::size_t i = 0;
  while (i < work.size()) {
    if (ascii_digit(work[i])) {
      std::size_t j = i;
      while (j < work.size() && ascii_digit(work[j])) ++j;
      if (j + 1 < work.size() && work[j] == '.' && ascii_digit(work[j + 1])) {
        ++j;
        while (j < work.size() && ascii_digit(work[j])) ++j;
      }
      const std::size_t k = letters_end(work, j);
      Token token{std::string(work.substr(i, j - i)),
                  true,
                  word_before,
                  std::string(work.substr(j, k - j)),
                  !out.empty() && clean,
                  k < work.size() && work[k] == '%',
                  blanked};
      out.push_back(std::move(token));
      i = k;
      clean = true;
      hyphen = false;
      word_before = false;
      blanked = false;
      dose = false;
      continue;
    }
    std::size_t next = i;
    const char32_t c = decode_at(work, next);
    if (is_alphabetic(c)) {
      const std::size_t k = letters_end(work, i);
      out.push_back(
          Token{std::string(work.substr(i, k - i)), false, false, {}, !out.empty() && clean, false, blanked, dose});
      i = k;
      clean = true;
      hyphen = false;
      word_before = true;
      blanked = false;
      dose = false;
      continue;
    }
    if ((c == U'-' || c == U'\u2010' || c == U'\u2011') && !hyphen) {
      hyphen = true;
    } else {
      if (!is_white_space(c)) clean = false;
      if (c == static_cast<char32_t>(kBlankedFigure) || c == static_cast<char32_t>(kBlankedDose)) blanked = true;
      if (c == static_cast<char32_t>(kBlankedDose)) dose = true;
      word_before = false;
    }
    i = next;
  }
  return out;
}

// The thing a count or a rank is of, as one word for the words that name the same thing.
std::string thing_stem(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kSame[] = {
      {"appointment", "session"}, {"visit", "session"}, {"meeting", "session"},
      {"occasion", "time"},       {"pill", "tablet"},   {"capsule", "tablet"},
  };
  std::string stem = term_stem(word);
  for (const auto& [form, same] : kSame)
    if (term_stem(form) == stem) return term_stem(same);
  return stem;
}

struct Amount {
  double value = 0;
  std::size_t next = 0;
  bool digits = false;
  // Counts whatever follows, as digits do ("a dozen nights", "a couple of worries").
  bool phrase = false;
  bool fraction = false;
  // "a day", "an hour": one unit, written with the article.
  bool article = false;
};

bool whole(double value) { return value == static_cast<double>(static_cast<long long>(value)); }

class FigureScan {
 public:
  FigureScan(const std::vector<Token>& tokens, bool for_evidence, std::optional<chr::year_month_day> written_on,
             AnchorSet& keys)
      : t_(tokens), evidence_(for_evidence), written_on_(written_on), keys_(keys), used_(tokens.size(), false) {}

  void run() {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (used_[i]) continue;
      // An intake or initial session is the first.
      if (evidence_ && (is(i, "intake") || is(i, "initial")))
        for (const std::string_view head : {"session", "appointment", "visit", "meeting"})
          add("ord-1-" + thing_stem(head));
      if (dose_time(i) || date_in_words(i) || midday(i) || spoken_clock(i) || oclock(i) || minutes_past_or_to(i) ||
          clock_words(i) || relative_day(i) || frequency(i) || ranked_head(i) || age(i) || ordinal(i))
        continue;
      quantity(i);
    }
  }

 private:
  const std::vector<Token>& t_;
  bool evidence_;
  std::optional<chr::year_month_day> written_on_;
  AnchorSet& keys_;
  std::vector<bool> used_;
  // The token after the last dose read in words.
  std::optional<std::size_t> last_dose_;
  // The last date read in words: year (0 when not given), month, day.
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> last_day_;

  std::string_view w(std::size_t k) const {
    return k < t_.size() && !t_[k].number ? std::string_view(t_[k].text) : std::string_view();
  }
  bool is(std::size_t k, std::string_view word) const { return !word.empty() && w(k) == word; }
  bool joined(std::size_t k) const { return k < t_.size() && t_[k].joined; }
  bool free(std::size_t k) const { return k < t_.size() && !used_[k]; }
  void use(std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end && k < t_.size(); ++k) used_[k] = true;
  }
  void add(std::string key) { keys_.insert(std::move(key)); }
  bool counted_word(std::size_t k) const { return free(k) && joined(k) && !t_[k].number && !listed(kNotCounted, w(k)); }
  // The thing counted at k. Evidence holds each of the words that follow ("6 therapy sessions" holds
  // sessions and therapy); in an answer the thing is the first of two such words or the second
  // ("6 therapy sessions", "3 sessions went well").
  void add_thing(const std::string& prefix, std::size_t k) {
    if (evidence_) {
      for (std::size_t j = k; j < k + 3 && counted_word(j); ++j) add(prefix + thing_stem(w(j)));
    } else if (counted_word(k + 1)) {
      add("alt-" + prefix + thing_stem(w(k)) + "|" + prefix + thing_stem(w(k + 1)));
    } else {
      add(prefix + thing_stem(w(k)));
    }
  }

  // A plain number at k: digits without letters on them, or a spelled one ("twenty five").
  std::optional<std::uint32_t> small_number(std::size_t k, std::size_t& used, bool spelled_only = false) const {
    if (!free(k)) return std::nullopt;
    if (t_[k].number) {
      if (spelled_only || t_[k].term || !t_[k].glued.empty() || t_[k].text.find('.') != std::string::npos)
        return std::nullopt;
      used = 1;
      return number_word(t_[k].text);
    }
    if (listed(kTens, w(k)) && joined(k + 1) && free(k + 1)) {
      if (auto unit = number_word(w(k + 1)); unit && *unit >= 1 && *unit <= 9) {
        used = 2;
        return *number_word(w(k)) + *unit;
      }
    }
    used = 1;
    return number_word(w(k));
  }

  std::optional<Amount> amount_at(std::size_t i) const {
    if (!free(i)) return std::nullopt;
    Amount a;
    const bool article = is(i, "a") || is(i, "an");
    if (t_[i].number) {
      const std::string_view glue = t_[i].glued;
      if (t_[i].term || ordinal_suffix(glue) || glue == "am" || glue == "pm") return std::nullopt;
      std::from_chars(t_[i].text.data(), t_[i].text.data() + t_[i].text.size(), a.value);
      a.next = i + 1;
      a.digits = true;
      a.fraction = !whole(a.value);
      if (!t_[i].glued.empty()) return a;
    } else if (is(i, "half") && (is(i + 1, "a") || is(i + 1, "an")) && is(i + 2, "dozen")) {
      a = {6, i + 3, false, true, false};
    } else if (is(i, "half") && (is(i + 1, "a") || is(i + 1, "an")) && (time_unit(w(i + 2)) || dose_unit(w(i + 2)))) {
      return Amount{0.5, i + 2, false, true, true};
    } else if ((is(i, "a") || is(i, "one") || is(i, "three")) && (is(i + 1, "quarter") || is(i + 1, "quarters")) &&
               is(i + 2, "of") && (is(i + 3, "an") || is(i + 3, "a")) && time_unit(w(i + 4))) {
      return Amount{is(i, "three") ? 0.75 : 0.25, i + 4, false, true, true};
    } else if (article && is(i + 1, "dozen")) {
      a = {12, i + 2, false, true, false};
    } else if (is(i, "a") && is(i + 1, "couple") && is(i + 2, "of")) {
      a = {2, i + 3, false, true, false};
    } else if (article && time_unit(w(i + 1)) && !time_unit(w(i + 1))->name.starts_with("second")) {
      return Amount{1, i + 1, false, true, false, true};
    } else if (article && dose_unit(w(i + 1))) {
      // "a litre of wine", "a gram"
      return Amount{1, i + 1, false, true, false, true};
    } else {
      std::size_t used = 0;
      auto value = small_number(i, used);
      if (!value) return std::nullopt;
      a = {static_cast<double>(*value), i + used, false, false, false};
      if (is(a.next, "dozen") && joined(a.next)) {
        a.value *= 12;
        a.next += 1;
        a.phrase = true;
      }
    }
    // "nine and a half", "two and three quarters"
    if (is(a.next, "and")) {
      if (is(a.next + 1, "a") && is(a.next + 2, "half")) {
        a.value += 0.5;
      } else if (is(a.next + 1, "a") && is(a.next + 2, "quarter")) {
        a.value += 0.25;
      } else if (is(a.next + 1, "three") && (is(a.next + 2, "quarters") || is(a.next + 2, "quarter"))) {
        a.value += 0.75;
      } else {
        return a;
      }
      a.next += 3;
      a.fraction = true;
    }
    return a;
  }

  void frequency_key(double count, std::string_view period) {
    if (period == "fortnight") {
      add(count == 1 ? "freq-every-1209600s" : "freq-" + decimal(count) + "-fortnight");
      return;
    }
    add("freq-" + decimal(count) + "-" + std::string(period));
    // A dose each morning or each evening is a daily one.
    if (evidence_ && (period == "morning" || period == "evening")) add("freq-" + decimal(count) + "-day");
  }

  // "a night", "per week", "each day", "every morning" at k: the period, or nothing.
  std::optional<std::string_view> per_period(std::size_t k, bool with_each) const {
    const bool per = is(k, "a") || is(k, "per") || (with_each && (is(k, "each") || is(k, "every")));
    if (!per || !free(k + 1)) return std::nullopt;
    return period_of(w(k + 1));
  }

  // The key of an age, bound to whose it is (`age_of`: "-of-son" for "her son is 12", none for the
  // client's).
  static std::string age_key(double years, std::string_view whose) {
    return "age-" + decimal(years) + std::string(whose);
  }

  // Whose an age told at `first` is: "-of-" and the person named just before it ("her son is 7"),
  // or nothing for the client.
  std::string age_of(std::size_t first) const {
    std::size_t k = first;
    while (k > 0 && (is(k - 1, "is") || is(k - 1, "was") || is(k - 1, "now") || is(k - 1, "turned") ||
                     is(k - 1, "turns") || is(k - 1, "aged") || is(k - 1, "age")))
      --k;
    if (k > 0 && k < first && names_other_person(w(k - 1))) return "-of-" + term_stem(w(k - 1));
    // "Aged 24" after what someone did ("Sister died aged 24", "her sister died six years ago,
    // aged 24"): that person's, unless the client is named between.
    if (k + 1 == first && is(k, "aged"))
      for (std::size_t j = k; j-- > 0 && k - j <= 8;) {
        if (names_other_person(w(j))) return "-of-" + term_stem(w(j));
        if (subject_pronoun(w(j)) || is_proper_name(w(j))) break;
      }
    return {};
  }

  // "and a half" or "and a quarter" at `k`, after a unit: added to `amount`; where the figure ends.
  std::size_t part_of_unit_after(std::size_t k, double& amount) const {
    if (!is(k, "and") || !is(k + 1, "a") || !(is(k + 2, "half") || is(k + 2, "quarter"))) return k;
    amount += is(k + 2, "half") ? 0.5 : 0.25;
    return k + 3;
  }

  // A figure at most two words before `k`, or four across an "of" ("3-4 cans of energy drink").
  bool figure_just_before(std::size_t k) const {
    std::size_t reach = 3;
    for (std::size_t j = k; j + 5 > k && j > 0; --j)
      if (t_[j - 1].text == "of") reach = 5;
    for (std::size_t j = k; j + reach > k && j > 0; --j)
      if (t_[j].after_blank || used_[j - 1]) return true;
    return false;
  }

  bool date_in_words(std::size_t i);
  bool midday(std::size_t i);
  bool spoken_clock(std::size_t i);
  bool oclock(std::size_t i);
  bool minutes_past_or_to(std::size_t i);
  bool clock_words(std::size_t i);
  bool dotted_clock(std::size_t i);
  bool dose_time(std::size_t i);
  bool relative_day(std::size_t i);
  bool frequency(std::size_t i);
  bool ranked_head(std::size_t i);
  bool age(std::size_t i);
  bool ordinal(std::size_t i);
  void quantity(std::size_t i);
  void duration(const Amount& a, const TimeUnit& unit, std::size_t after, std::size_t first);
  void counted(const Amount& a, std::size_t thing, std::size_t first);
  void bare(const Amount& a, std::size_t first);
  void clock(std::uint32_t hour, std::uint32_t minute) { clock_keys(hour, minute, true, evidence_, keys_); }
  void relative_key(std::string key, std::optional<std::size_t> weekday);
  std::optional<std::uint32_t> day_at(std::size_t k, std::size_t& used) const;
  std::optional<std::uint32_t> year_at(std::size_t k) const;
};

std::optional<std::uint32_t> FigureScan::day_at(std::size_t k, std::size_t& used) const {
  if (!free(k)) return std::nullopt;
  std::optional<std::uint32_t> day;
  used = 1;
  if (t_[k].number) {
    if (t_[k].term || (!t_[k].glued.empty() && !ordinal_suffix(t_[k].glued))) return std::nullopt;
    day = number_word(t_[k].text);
  } else if (listed(kTens, w(k)) && joined(k + 1) && ordinal_word(w(k + 1)) && *ordinal_word(w(k + 1)) < 10) {
    day = *number_word(w(k)) + *ordinal_word(w(k + 1));
    used = 2;
  } else {
    day = ordinal_word(w(k));
    if (!day) day = small_number(k, used, true);
  }
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return day;
}

std::optional<std::uint32_t> FigureScan::year_at(std::size_t k) const {
  if (!free(k) || !t_[k].number || t_[k].term || !t_[k].glued.empty() || t_[k].text.size() != 4) return std::nullopt;
  auto year = number_word(t_[k].text);
  if (!year || *year < 1900 || *year > 2200) return std::nullopt;
  return year;
}

// "10 January 2026", "the fifth of March", "March 5th, 2024", "2024 March 5", "January 2026".
bool FigureScan::date_in_words(std::size_t i) {
  std::size_t used = 0;
  std::optional<std::uint32_t> day;
  std::optional<std::uint32_t> month;
  std::optional<std::uint32_t> year;
  std::size_t end = i;
  // Days of the year named for what falls on them ("New Year's Eve", "Boxing Day").
  static constexpr struct {
    std::array<std::string_view, 4> words;
    std::uint32_t month;
    std::uint32_t day;
  } kNamedDays[] = {
      {{"new", "year", "s", "eve"}, 12, 31},  {{"new", "years", "eve", ""}, 12, 31},
      {{"new", "year", "s", "day"}, 1, 1},    {{"new", "years", "day", ""}, 1, 1},
      {{"christmas", "eve", "", ""}, 12, 24}, {{"christmas", "day", "", ""}, 12, 25},
      {{"boxing", "day", "", ""}, 12, 26},    {{"valentine", "s", "day", ""}, 2, 14},
      {{"valentines", "day", "", ""}, 2, 14}, {{"halloween", "", "", ""}, 10, 31},
      {{"bonfire", "night", "", ""}, 11, 5},
  };
  const auto named_at = [&](const auto& named) {
    std::size_t k = i;
    for (const auto word : named.words) {
      if (word.empty()) break;
      if (!is(k, word)) return std::size_t{0};
      ++k;
    }
    return k;
  };
  bool named = false;
  for (const auto& day_named : kNamedDays)
    if (const std::size_t after = named_at(day_named)) {
      month = day_named.month;
      day = day_named.day;
      end = after;
      named = true;
      break;
    }
  if (named) {
    if ((year = year_at(end))) ++end;
  } else if (auto m = calendar_month(w(i))) {
    month = m;
    std::size_t k = i + 1;
    if (is(k, "the")) ++k;
    day = day_at(k, used);
    if (day) {
      end = k + used;
      if ((year = year_at(end))) ++end;
    } else if ((year = year_at(i + 1))) {
      end = i + 2;
    } else {
      return false;
    }
  } else if ((day = day_at(i, used))) {
    std::size_t k = i + used;
    // "11 and 12 October": the first day is of the same month.
    std::optional<std::uint32_t> first_day;
    if ((is(k, "and") || is(k, "or")) && t_[i].number) {
      std::size_t second_used = 0;
      if (const auto second = day_at(k + 1, second_used); second && calendar_month(w(k + 1 + second_used))) {
        first_day = day;
        day = second;
        k += 1 + second_used;
      }
    }
    if (is(k, "of")) ++k;
    if (!(month = calendar_month(w(k)))) return false;
    if (first_day) {
      const auto first_year = year_at(k + 1);
      if (first_year) {
        date_keys(*first_year, *month, *first_day, keys_);
      } else {
        add("date-" + zero_padded(*month, 2) + "-" + zero_padded(*first_day, 2));
      }
    }
    // "the three December sessions" counts sessions of the month; it is no date.
    if (!t_[i].number && used == 1 && !ordinal_word(w(i)) && k == i + 1 && counted_word(k + 1) &&
        thing_stem(w(k + 1)) == term_stem("session")) {
      add("month-" + std::string(kCalendarMonths[*month - 1]));
      add("count-" + std::to_string(*day) + "-" + thing_stem(w(k + 1)));
      use(i, k + 2);
      return true;
    }
    end = k + 1;
    if ((year = year_at(end))) ++end;
  } else if ((year = year_at(i)) && (month = calendar_month(w(i + 1))) && (day = day_at(i + 2, used))) {
    end = i + 2 + used;
  } else {
    return false;
  }
  add("month-" + std::string(kCalendarMonths[*month - 1]));
  if (day) last_day_ = {year.value_or(0), *month, *day};
  if (day && year) {
    date_keys(*year, *month, *day, keys_);
  } else if (day) {
    add("date-" + zero_padded(*month, 2) + "-" + zero_padded(*day, 2));
    // A record's "12 January" is the 12th of January nearest the record's own date.
    if (evidence_ && written_on_) {
      const int own_year = static_cast<int>(written_on_->year());
      for (const int y : {own_year - 1, own_year, own_year + 1}) {
        const chr::year_month_day date{chr::year(y), chr::month(*month), chr::day(*day)};
        const auto apart = (chr::sys_days{date} - chr::sys_days{*written_on_}).count();
        if (date.ok() && apart >= -183 && apart <= 183) date_keys(static_cast<std::uint32_t>(y), *month, *day, keys_);
      }
    }
  } else {
    add("ym-" + zero_padded(*year, 4) + "-" + zero_padded(*month, 2));
    if (evidence_) add("year-" + std::to_string(*year));
  }
  use(i, end);
  return true;
}

// "noon", "midday", "midnight".
bool FigureScan::midday(std::size_t i) {
  if (!is(i, "noon") && !is(i, "midday") && !is(i, "midnight")) return false;
  clock_keys(is(i, "midnight") ? 0 : 12, 0, false, evidence_, keys_);
  use(i, i + 1);
  return true;
}

// "at nine thirty", "by ten fifteen", "at half nine".
bool FigureScan::spoken_clock(std::size_t i) {
  if (i == 0 || !listed(kClockContext, w(i - 1))) return false;
  const bool half = is(i, "half");
  const std::size_t first = half ? i + 1 : i;
  std::size_t hour_words = 0;
  auto hour = small_number(first, hour_words, true);
  if (!hour || *hour < 1 || *hour > 12) return false;
  const std::size_t after = first + hour_words;
  std::size_t minute_words = 0;
  auto minutes = half ? std::optional<std::uint32_t>(30) : small_number(after, minute_words, true);
  if (!minutes || (!half && (*minutes < 10 || *minutes > 59))) return false;
  const std::size_t end = after + minute_words;
  if (time_unit(w(end)) || listed(kCountUnits, w(end))) return false;
  clock(*hour, *minutes);
  use(i, end);
  return true;
}

// "nine o'clock", "9 oclock".
bool FigureScan::oclock(std::size_t i) {
  std::size_t used = 0;
  auto hour = small_number(i, used);
  if (!hour || *hour < 1 || *hour > 12) return false;
  const std::size_t next = i + used;
  const bool one_word = is(next, "oclock");
  if (!one_word && !(is(next, "o") && is(next + 1, "clock"))) return false;
  clock(*hour, 0);
  use(i, next + (one_word ? 1 : 2));
  return true;
}

// "half past nine", "a quarter to eight", "twenty past six", "ten to seven".
bool FigureScan::minutes_past_or_to(std::size_t i) {
  std::size_t first = i;
  std::optional<std::uint32_t> minutes;
  std::size_t k = i;
  if (is(i, "half")) {
    minutes = 30;
    k = i + 1;
  } else if (is(i, "quarter") || (is(i, "a") && is(i + 1, "quarter"))) {
    minutes = 15;
    k = is(i, "a") ? i + 2 : i + 1;
  } else {
    std::size_t used = 0;
    minutes = small_number(i, used);
    if (!minutes || (*minutes != 5 && *minutes != 10 && *minutes != 20 && *minutes != 25)) return false;
    k = i + used;
  }
  const bool past = is(k, "past");
  // "to" also joins ranges ("ten to twelve people") and changes ("from 20 to 11"): a clock only as
  // "quarter to" or after "at", "by" ...
  const bool context = *minutes == 15 || (first > 0 && listed(kClockContext, w(first - 1)) && !is(first - 1, "from"));
  const bool to = is(k, "to") && *minutes != 30 && context;
  if (!past && !to) return false;
  std::size_t hour_words = 0;
  auto hour = small_number(k + 1, hour_words);
  // "five to ten minutes" is a range, not a time.
  if (!hour || *hour < 1 || *hour > 12 || time_unit(w(k + 1 + hour_words))) return false;
  if (past) {
    clock(*hour, *minutes);
  } else {
    clock(*hour == 1 ? 12 : *hour - 1, 60 - *minutes);
  }
  use(first, k + 1 + hour_words);
  return true;
}

// "nine am", "7 in the evening", "six a.m.": a clock time either side of noon.
// How often a dose is taken, written after it: "bd", "nocte" in a prescription's words, and in a
// record "at night", "at bedtime" or "in the morning" ("10 mg zopiclone at night" holds "10 mg nightly").
bool FigureScan::dose_time(std::size_t i) {
  // The prescription's own words for how often ("50 mg bd" is twice daily).
  static constexpr std::pair<std::string_view, std::pair<double, std::string_view>> kPrescribed[] = {
      {"od", {1, "day"}},  {"qd", {1, "day"}},  {"bd", {2, "day"}},  {"bid", {2, "day"}},     {"tds", {3, "day"}},
      {"tid", {3, "day"}}, {"qds", {4, "day"}}, {"qid", {4, "day"}}, {"nocte", {1, "night"}}, {"mane", {1, "morning"}}};
  std::optional<std::string_view> period;
  double count = 1;
  std::size_t end = i + 1;
  for (const auto& [form, rate] : kPrescribed) {
    if (!is(i, form)) continue;
    count = rate.first;
    period = rate.second;
  }
  // Only a record's dose "at night" is a nightly one; an answer saying so claims no more than when.
  if (!period && evidence_ && is(i, "at") && (is(i + 1, "night") || is(i + 1, "bedtime"))) {
    period = "night";
    end = i + 2;
  } else if (!period && evidence_ && is(i, "in") && is(i + 1, "the") &&
             (is(i + 2, "morning") || is(i + 2, "evening"))) {
    period = w(i + 2);
    end = i + 3;
  }
  if (!period) return false;
  bool dose = last_dose_ && *last_dose_ + 4 >= i;
  for (std::size_t k = i >= 4 ? i - 4 : 0; k <= i && !dose; ++k) dose = t_[k].after_dose;
  if (!dose) return false;
  frequency_key(count, *period);
  use(i, end);
  return true;
}

// "9.30pm", "at 21.30": a clock time written with a full stop, as British notes often do.
bool FigureScan::dotted_clock(std::size_t i) {
  const Token& token = t_[i];
  const auto dot = token.text.find('.');
  if (!token.number || token.term || dot == std::string::npos || token.text.size() - dot != 3) return false;
  const auto hour = number_word(std::string_view(token.text).substr(0, dot));
  const auto minute = number_word(std::string_view(token.text).substr(dot + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return false;
  const std::string_view marker = !token.glued.empty() ? std::string_view(token.glued) : w(i + 1);
  if (marker == "am" || marker == "pm") {
    if (*hour > 12 || *hour == 0) return false;
    const std::uint32_t clock_hour = marker == "am" ? *hour % 12 : *hour % 12 + 12;
    clock_keys(clock_hour, *minute, false, evidence_, keys_);
    use(i, token.glued.empty() ? i + 2 : i + 1);
    return true;
  }
  if (!token.glued.empty() || i == 0 || !listed(kClockContext, w(i - 1))) return false;
  const bool dial = *hour >= 1 && *hour <= 12 && token.text.front() != '0';
  clock_keys(*hour, *minute, dial && !evidence_, evidence_, keys_);
  if (dial && evidence_) clock_keys(*hour, *minute, true, true, keys_);
  use(i, i + 1);
  return true;
}

bool FigureScan::clock_words(std::size_t i) {
  if (i < t_.size() && t_[i].number && t_[i].text.size() >= 2 && t_[i].text.front() == '0') return false;
  if (i < t_.size() && dotted_clock(i)) return true;
  std::size_t used = 0;
  auto hour = small_number(i, used);
  if (!hour) return false;
  const std::size_t k = i + used;
  std::size_t end = 0;
  bool morning = false;
  if (is(k, "am") || is(k, "pm")) {
    morning = is(k, "am");
    end = k + 1;
  } else if ((is(k, "a") || is(k, "p")) && is(k + 1, "m")) {
    morning = is(k, "a");
    end = k + 2;
  } else if (is(k, "in") && is(k + 1, "the") &&
             (is(k + 2, "morning") || is(k + 2, "afternoon") || is(k + 2, "evening"))) {
    morning = is(k + 2, "morning");
    end = k + 3;
  } else {
    return false;
  }
  if (morning ? *hour > 23 : *hour > 12) return false;
  const std::uint32_t clock_hour = morning ? (*hour == 12 ? 0 : *hour) : (*hour == 12 ? 12 : *hour + 12);
  clock_keys(clock_hour, 0, false, evidence_, keys_);
  use(i, end);
  return true;
}

void FigureScan::relative_key(std::string key, std::optional<std::size_t> weekday) {
  if (evidence_) {
    if (weekday) add("wd-" + std::string(kWeekdayNames[*weekday]));
    if (written_on_) {
      if (auto resolved = resolve_relative(key, *written_on_)) {
        if (resolved->starts_with("date-")) {
          if (auto date = iso_date(resolved->substr(5)))
            date_keys(static_cast<std::uint32_t>(static_cast<int>(date->year())), static_cast<unsigned>(date->month()),
                      static_cast<unsigned>(date->day()), keys_);
        } else {
          add(*resolved);
        }
      }
    }
  }
  add(std::move(key));
}

// "yesterday", "last night", "last Tuesday", "next week", "this month", "on Fridays".
bool FigureScan::relative_day(std::size_t i) {
  if (is(i, "day") && is(i + 1, "before") && is(i + 2, "yesterday")) {
    relative_key("rel-day-2", std::nullopt);
    use(i, i + 3);
    return true;
  }
  // "the evening before the session": the day before the record's own.
  if ((is(i, "day") || is(i, "night") || is(i, "evening") || is(i, "morning") || is(i, "afternoon")) &&
      is(i + 1, "before") && (is(i + 2, "the") || is(i + 2, "this") || is(i + 2, "our")) &&
      (is(i + 3, "session") || is(i + 3, "appointment"))) {
    relative_key("rel-day-1", std::nullopt);
    use(i + 1, i + 4);
    return true;
  }
  if (is(i, "week") && is(i + 1, "before") && is(i + 2, "last")) {
    relative_key("rel-week-2", std::nullopt);
    use(i, i + 3);
    return true;
  }
  if (is(i, "yesterday") || is(i, "tomorrow")) {
    relative_key(is(i, "yesterday") ? "rel-day-1" : "rel-day+1", std::nullopt);
    use(i, i + 1);
    return true;
  }
  const bool last = is(i, "last");
  const bool next = is(i, "next");
  const bool now = is(i, "this");
  if ((last || next || now) && free(i + 1)) {
    const std::string_view which = last ? "last" : next ? "next" : "this";
    const std::string offset = last ? "-1" : next ? "+1" : "+0";
    if (last && is(i + 1, "night")) {
      relative_key("rel-day-1", std::nullopt);
    } else if (last && is(i + 1, "weekend")) {
      // The Saturday and Sunday before the record's own day.
      add("rel-weekend-1");
      if (evidence_ && written_on_) {
        chr::sys_days sunday{*written_on_};
        do sunday -= chr::days(1);
        while (chr::weekday(sunday) != chr::Sunday);
        for (const chr::sys_days day : {sunday - chr::days(1), sunday}) {
          const chr::year_month_day date{day};
          date_keys(static_cast<std::uint32_t>(static_cast<int>(date.year())), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), keys_);
        }
      }
    } else if (auto day = weekday_index(w(i + 1)); day && !w(i + 1).ends_with('s')) {
      relative_key("rel-" + std::string(which) + "-" + std::string(kWeekdayNames[*day]), day);
    } else if (is(i + 1, "week") || is(i + 1, "month") || is(i + 1, "year")) {
      relative_key("rel-" + std::string(w(i + 1)) + offset, std::nullopt);
    } else {
      return false;
    }
    use(i, i + 2);
    return true;
  }
  if (auto day = weekday_index(w(i))) {
    add("wd-" + std::string(kWeekdayNames[*day]));
    use(i, i + 1);
    return true;
  }
  // A note's "on Sat": a short form that is an English word too is the weekday where "on" makes
  // it one, or beside another weekday ("Fri & Sat", "Sat-Sun").
  const auto short_day = short_weekday(w(i), true);
  if (!short_day) return false;
  const auto day_at = [&](std::size_t k) {
    return k < t_.size() && (weekday_index(w(k)) || short_weekday(w(k), true));
  };
  const bool paired = day_at(i + 1) || (i > 0 && day_at(i - 1)) ||
                      ((is(i + 1, "and") || is(i + 1, "to")) && day_at(i + 2)) ||
                      (i > 1 && (is(i - 1, "and") || is(i - 1, "to")) && day_at(i - 2));
  if (!(i > 0 && is(i - 1, "on")) && !paired) return false;
  add("wd-" + std::string(kWeekdayNames[*short_day]));
  use(i, i + 1);
  return true;
}

// "daily", "each night", "every other week", "every two weeks", "twice a day", "once weekly".
bool FigureScan::frequency(std::size_t i) {
  if (auto period = period_adverb(w(i))) {
    frequency_key(1, *period);
    use(i, i + 1);
    return true;
  }
  if (is(i, "hourly") || (is(i, "every") && (is(i + 1, "hour") || is(i + 1, "minute")) && free(i + 1))) {
    add(is(i + 1, "minute") ? "freq-every-60s" : "freq-every-3600s");
    use(i, is(i, "hourly") ? i + 1 : i + 2);
    return true;
  }
  if (is(i, "each") || is(i, "every") || is(i, "per")) {
    if (auto period = period_of(w(i + 1)); period && free(i + 1)) {
      frequency_key(1, *period);
      use(i, i + 2);
      return true;
    }
    if (!is(i, "every")) return false;
    std::optional<Amount> gap;
    std::size_t k = i + 1;
    if (is(k, "other") || is(k, "second")) {
      gap = Amount{2, k + 1, false, false, false};
    } else {
      gap = amount_at(k);
    }
    if (!gap) return false;
    auto unit = time_unit(w(gap->next));
    if (!unit) return false;
    if (gap->value == 1 && period_of(w(gap->next))) {
      frequency_key(1, *period_of(w(gap->next)));
    } else {
      add("freq-every-" + duration_key(gap->value, *unit).substr(4));
    }
    use(i, gap->next + 1);
    return true;
  }
  // "on alternate days"; "biweekly" is said both for twice a week and for every two weeks.
  if (is(i, "alternate") && free(i + 1)) {
    if (auto unit = time_unit(w(i + 1)); unit && !unit->months) {
      add("freq-every-" + duration_key(2, *unit).substr(4));
      use(i, i + 2);
      return true;
    }
  }
  if (is(i, "biweekly") || (is(i, "bi") && is(i + 1, "weekly") && joined(i + 1))) {
    if (evidence_) {
      add("freq-2-week");
      add("freq-every-1209600s");
    } else {
      add("alt-freq-2-week|freq-every-1209600s");
    }
    use(i, is(i, "bi") ? i + 2 : i + 1);
    return true;
  }
  const bool once = is(i, "once");
  if (!once && !is(i, "twice") && !is(i, "thrice")) return false;
  const double count = once ? 1 : is(i, "twice") ? 2 : 3;
  if (auto period = per_period(i + 1, true)) {
    frequency_key(count, *period);
    use(i, i + 3);
  } else if (auto adverb = period_adverb(w(i + 1))) {
    frequency_key(count, *adverb);
    use(i, i + 2);
  } else if (once) {
    return false;  // "once she felt safe" states no figure
  } else {
    add("count-" + decimal(count) + "-" + term_stem("time"));
    if (evidence_) add("num-" + decimal(count));
    use(i, i + 1);
  }
  return true;
}

// "session 5", "week 3": the fifth session, the third week.
bool FigureScan::ranked_head(std::size_t i) {
  if (!listed(kOrdinalHeads, w(i)) || !joined(i + 1)) return false;
  std::size_t used = 0;
  if (i + 1 >= t_.size() || !t_[i + 1].number) return false;
  auto rank = small_number(i + 1, used);
  if (!rank) return false;
  add("ord-" + std::to_string(*rank) + "-" + thing_stem(w(i)));
  use(i, i + 2);
  return true;
}

// "aged 34", "age 34"; "34 years old" is read with the durations.
bool FigureScan::age(std::size_t i) {
  // "in her late eighties", "in his twenties", "in her teens": an age between two.
  // A note may leave out whose ("cannabis use in late teens").
  if (is(i, "in")) {
    const bool whose = is(i + 1, "her") || is(i + 1, "his") || is(i + 1, "their");
    std::size_t k = whose ? i + 2 : i + 1;
    const bool early = is(k, "early");
    const bool mid = is(k, "mid");
    const bool late = is(k, "late");
    if (early || mid || late) ++k;
    std::optional<std::uint32_t> low;
    if (is(k, "teens")) low = 10;
    for (const std::string_view tens : kTens)
      if (w(k).size() == tens.size() + 2 && w(k).starts_with(tens.substr(0, tens.size() - 1)) && w(k).ends_with("ies"))
        low = *number_word(tens);
    if (!low) return false;
    std::uint32_t from = *low == 10 ? 13 : *low;
    std::uint32_t to = *low + 9;
    if (early) to = *low + 3;
    if (mid) from = *low + 4, to = *low + 6;
    if (late) from = *low + 7;
    add("decade-" + std::to_string(from) + "-" + std::to_string(to) + age_of(i));
    use(i, k + 1);
    return true;
  }
  // "As a teenager" is in her teens.
  if (is(i, "as") && is(i + 1, "a") && (is(i + 2, "teenager") || is(i + 2, "teen"))) {
    add("decade-13-19" + age_of(i));
    use(i, i + 3);
    return true;
  }
  if (!is(i, "aged") && !is(i, "age")) return false;
  std::size_t used = 0;
  if (i + 1 >= t_.size() || !t_[i + 1].number) return false;
  auto years = small_number(i + 1, used);
  if (!years) return false;
  // A bare number is held by the client's age, not by someone else's.
  const std::string whose = age_of(i + 1);
  add(age_key(*years, whose));
  if (evidence_ && whose.empty()) add("num-" + std::to_string(*years));
  use(i, i + 2);
  return true;
}

// "the third session", "her 5th appointment", "for the fourth time". "First" and "second" are
// ordinary prose ("at first", "a second opinion") unless written in digits or before what is
// numbered ("the first session", "the second week").
bool FigureScan::ordinal(std::size_t i) {
  std::optional<std::uint32_t> rank;
  std::size_t next = i + 1;
  if (t_[i].number) {
    if (t_[i].term || !ordinal_suffix(t_[i].glued)) return false;
    rank = number_word(t_[i].text);
  } else if (listed(kTens, w(i)) && joined(i + 1) && ordinal_word(w(i + 1)) && *ordinal_word(w(i + 1)) < 10) {
    rank = *number_word(w(i)) + *ordinal_word(w(i + 1));
    next = i + 2;
  } else if (auto spelled = ordinal_word(w(i)); spelled && (*spelled >= 3 || listed(kOrdinalHeads, w(i + 1)))) {
    // "a third of the sessions" is a fraction.
    if (i > 0 && (is(i - 1, "a") || is(i - 1, "one") || is(i - 1, "two"))) return false;
    rank = spelled;
  }
  if (!rank) return false;
  const std::string stem = "ord-" + std::to_string(*rank);
  std::size_t thing = next;
  if (listed(kAmountAdjectives, w(thing)) && counted_word(thing + 1)) ++thing;
  if (counted_word(thing)) {
    add_thing(stem + "-", thing);
    if (evidence_) add(stem);
    // "Her eighth EMDR session" is eight sessions so far.
    if (evidence_)
      for (std::size_t k = thing; k <= thing + 1 && k < t_.size(); ++k)
        if (listed(kRecordWords, w(k)) || listed(kOrdinalHeads, w(k))) {
          add("count-" + std::to_string(*rank) + "-" + thing_stem(w(k)));
          break;
        }
    use(i, thing + 1);
  } else {
    add(stem);
    use(i, next);
  }
  return true;
}

void FigureScan::duration(const Amount& a, const TimeUnit& unit, std::size_t after, std::size_t first) {
  double amount = a.value;
  std::size_t end = after;
  // "10 to 15 cigarettes a day", "1.5 litres of cola a day": a rate of the figure just before, as
  // "daily" says it, not a length of time ("for a day", "in a week" stay lengths).
  if (a.article && amount == 1 && after > 0 && first > 0 && !listed(kLengthBefore, w(first - 1)) &&
      figure_just_before(first)) {
    if (auto period = period_of(w(after - 1))) {
      frequency_key(1, *period);
      use(first, after);
      return;
    }
  }
  // "an hour and a half", "9 hours and a quarter"
  end = part_of_unit_after(end, amount);
  // "1 hour 30 minutes", "two weeks and three days": one length of time.
  double seconds = amount * unit.factor;
  for (std::size_t k = end; !unit.months;) {
    if (is(k, "and")) ++k;
    const auto part = amount_at(k);
    const auto smaller = part ? time_unit(w(part->next)) : std::nullopt;
    if (!part || part->article || !smaller || smaller->months || smaller->factor >= unit.factor) break;
    seconds += part->value * smaller->factor;
    end = part->next + 1;
    k = end;
  }
  if (!unit.months && seconds != amount * unit.factor) amount = seconds / unit.factor;
  // "A year and a half ago" is 18 months ago.
  if (is(end, "ago") && whole(unit.months ? amount * unit.factor : amount) && (unit.months || unit.factor >= 86400)) {
    const auto span = static_cast<long long>(amount * unit.factor);
    relative_key(unit.months ? "rel-month" + signed_offset(-span) : "rel-day" + signed_offset(-span / 86400),
                 std::nullopt);
    use(first, end + 1);
    return;
  }
  // "In a fortnight", "in two weeks" in a record is also that many days after the record's date.
  if (evidence_ && first > 0 && is(first - 1, "in") && !unit.months && unit.factor >= 86400 &&
      whole(amount * unit.factor / 86400))
    relative_key("rel-day" + signed_offset(static_cast<long long>(amount * unit.factor / 86400)), std::nullopt);
  // "24 months old" is two years old.
  const bool months_old = unit.name == "month" && is(end, "old") && whole(amount / 12);
  if ((unit.name == "year" || months_old) && is(end, "old")) {
    if (months_old) amount /= 12;
    // "a 15-year-old son": the person may follow the age.
    std::string key = age_key(amount, age_of(first));
    if (key == "age-" + decimal(amount) && names_other_person(w(end + 1))) key += "-of-" + term_stem(w(end + 1));
    add(key);
    if (evidence_) add("num-" + decimal(amount));
    use(first, end + 1);
    return;
  }
  // "three days a week": days counted in each week.
  if (unit.name == "day" && !a.fraction) {
    if (auto period = per_period(end, true); period && *period != "day" && *period != "night") {
      frequency_key(amount, *period);
      use(first, end + 2);
      return;
    }
  }
  // "A week after this session", "two days before the session": that many days from the record's own.
  if ((is(end, "after") || is(end, "before")) && !unit.months && unit.factor >= 86400 &&
      whole(amount * unit.factor / 86400) && (is(end + 1, "this") || is(end + 1, "the") || is(end + 1, "that")) &&
      listed(kRecordWords, w(end + 2))) {
    const auto days = static_cast<long long>(amount * unit.factor / 86400);
    relative_key("rel-day" + signed_offset(is(end, "after") ? days : -days), std::nullopt);
    use(first, end + 3);
    return;
  }
  // "On 2 September …, and two weeks later …": the day that many days after the date told before.
  if (is(end, "later") && last_day_ && !unit.months && whole(amount * unit.factor / 86400)) {
    const auto [year, month, day] = *last_day_;
    const chr::sys_days on = chr::sys_days{chr::year_month_day{chr::year(year ? static_cast<int>(year) : 2001),
                                                               chr::month(month), chr::day(day)}} +
                             chr::days(static_cast<long long>(amount * unit.factor / 86400));
    const chr::year_month_day later{on};
    if (year) {
      date_keys(static_cast<std::uint32_t>(static_cast<int>(later.year())), static_cast<unsigned>(later.month()),
                static_cast<unsigned>(later.day()), keys_);
    } else {
      add("date-" + zero_padded(static_cast<unsigned>(later.month()), 2) + "-" +
          zero_padded(static_cast<unsigned>(later.day()), 2));
    }
    use(first, end + 1);
    return;
  }
  add(duration_key(amount, unit));
  if (auto period = per_period(end, false)) {
    frequency_key(1, *period);
    end += 2;
  }
  use(first, end);
}

void FigureScan::counted(const Amount& a, std::size_t thing, std::size_t first) {
  // "The 2021 accident" is the accident of that year.
  if (a.digits && whole(a.value) && a.value >= 1900 && a.value <= 2099 && first > 0 &&
      (is(first - 1, "the") || is(first - 1, "her") || is(first - 1, "his") || is(first - 1, "their") ||
       is(first - 1, "that") || is(first - 1, "this"))) {
    add("year-" + decimal(a.value));
    if (evidence_) add("num-" + decimal(a.value));
    use(first, a.next);
    return;
  }
  const std::string count = "count-" + decimal(a.value) + "-";
  add_thing(count, thing);
  if (evidence_) add("num-" + decimal(a.value));
  std::size_t end = thing + 1;
  // "two drinks a day", "3 nights a week", "2 glasses of wine a day"
  if (is(end, "of") && counted_word(end + 1) && per_period(end + 2, true)) end += 2;
  if (auto period = per_period(end, true)) {
    if (w(thing).starts_with("night") && *period != "night" && *period != "day") {
      keys_.erase(count + thing_stem(w(thing)));
      frequency_key(a.value, *period);
    } else {
      frequency_key(1, *period);
    }
    end += 2;
  }
  use(first, end);
}

void FigureScan::bare(const Amount& a, std::size_t first) {
  const bool integer = !a.fraction;
  const bool number_next = a.next < t_.size() && (t_[a.next].number || number_word(w(a.next)));
  // "at one of her sessions" is no time; nor is "dropped by nine points", "went down by seven".
  const bool by_amount = first > 1 && is(first - 1, "by") &&
                         (changes_magnitude(w(first - 2)) || is(first - 2, "down") || is(first - 2, "up"));
  if (first > 0 && listed(kClockContext, w(first - 1)) && integer && a.value >= 1 && a.value <= 12 && !a.phrase &&
      !number_next && !is(a.next, "of") && !is(a.next, "points") && !is(a.next, "point") && !by_amount) {
    clock(static_cast<std::uint32_t>(a.value), 0);
  } else if (year_at(first) && (evidence_ || (first > 0 && listed(kYearContext, w(first - 1))))) {
    add("year-" + decimal(a.value));
    if (evidence_) add("num-" + decimal(a.value));
  } else {
    // "Robin is 41 and ...", "her son is seven.", "Robin is 34; ..." tell an age, of the person
    // named before it.
    const bool clause_ends = a.next >= t_.size() || is(a.next, "and") || t_[a.next].after_blank || !t_[a.next].joined;
    const bool age_told = integer && a.value >= 1 && a.value <= 120 && clause_ends && first > 1 &&
                          (is(first - 1, "is") || is(first - 1, "turned") || is(first - 1, "turns")) &&
                          (evidence_ || names_person(w(first - 2)));
    // A spelled number alone in an answer counts nothing ("one of the goals"), unless it tells how
    // much something changed ("went down by seven"), but the records it
    // picks out of ("three of her September sessions") it counts, unless a number of them follows
    // ("one of her two sessions").
    const bool counted = a.digits || evidence_ || a.fraction || a.phrase || by_amount;
    if (!counted && is(a.next, "of")) {
      std::size_t k = a.next + 1;
      while (k < t_.size() && (listed(kPickedFrom, w(k)) || month_number(w(k)))) ++k;
      if (k < t_.size() && counted_word(k) && listed(kRecordWords, w(k)))
        add_thing("count-" + decimal(a.value) + "-", k);
    }
    if (!counted && !age_told) return;
    // How much a thing changed is held by a change the records tell or give, not by any figure of
    // that size ("fell by four" is not held by "4 times this week").
    // Someone else's age is that age alone ("her mother is 72" is no bare 72 of the client's).
    const std::string whose = age_told ? age_of(first) : std::string();
    const bool others_age = !whose.empty();
    if (counted && by_amount) {
      add("chg-" + decimal(a.value));
      if (evidence_) add("num-" + decimal(a.value));
    } else if (counted && !others_age) {
      add("num-" + decimal(a.value));
    }
    if (age_told) add(age_key(a.value, whose));
  }
  use(first, a.next);
}

void FigureScan::quantity(std::size_t i) {
  const auto a = amount_at(i);
  if (!a) return;
  const Token& token = t_[i];
  if (token.number && token.percent) {
    add("pct-" + decimal(a->value));
    if (evidence_) add("num-" + decimal(a->value));
    use(i, a->next);
    return;
  }
  const bool glued = token.number && !token.glued.empty();
  std::size_t unit_at = a->next;
  std::string_view unit = glued ? std::string_view(token.glued) : joined(unit_at) ? w(unit_at) : std::string_view();
  if (!glued && !time_unit(unit) && listed(kAmountAdjectives, unit) && joined(unit_at + 1) &&
      (time_unit(w(unit_at + 1)) || listed(kCountUnits, w(unit_at + 1)) || a->digits)) {
    ++unit_at;
    unit = w(unit_at);
  }
  const std::size_t after = glued ? a->next : unit_at + 1;
  if (unit == "percent" || (unit == "per" && is(unit_at + 1, "cent"))) {
    add("pct-" + decimal(a->value));
    if (evidence_) add("num-" + decimal(a->value));
    use(i, after + (unit == "per" ? 1 : 0));
    return;
  }
  // Straight after a figure, "a day" is "each day" ("25 mg a day"); elsewhere it is a length of
  // time ("for a day", "a week ago"), and "a night" ("a night out") is no figure.
  if (a->article && period_of(unit)) {
    // Also after a count of what it is of ("two pumps a day", "two puffs of salbutamol a day").
    const auto after_count = [&] {
      for (std::size_t k = i; k-- > 0 && i - k <= 4;) {
        if (!joined(k + 1)) return false;
        if (t_[k].number || number_word(w(k))) return k + 1 < i;
        if ((listed(kNotCounted, w(k)) && !is(k, "of")) || listed(kLengthBefore, w(k))) return false;
      }
      return false;
    };
    const bool after_figure = token.after_blank || (i > 0 && used_[i - 1] && joined(i)) || after_count();
    if (after_figure && !listed(kDurationAfter, w(after))) {
      frequency_key(1, *period_of(unit));
      use(i, after);
      return;
    }
    if (!time_unit(unit)) return;
  }
  if (auto time = time_unit(unit)) return duration(*a, *time, after, i);
  if (unit == "hourly") {
    add("freq-every-" + decimal(a->value * 3600) + "s");
    use(i, after);
    return;
  }
  if (unit == "times" || unit == "time" || unit == "x") {
    if (auto period = per_period(after, true)) {
      frequency_key(a->value, *period);
      use(i, after + 2);
    } else if (auto adverb = period_adverb(w(after))) {
      frequency_key(a->value, *adverb);
      use(i, after + 1);
    } else {
      add("count-" + decimal(a->value) + "-" + term_stem("time"));
      if (evidence_) add("num-" + decimal(a->value));
      use(i, after);
    }
    return;
  }
  if (auto dose = dose_unit(unit); dose && !glued) {
    double amount = a->value;
    const std::size_t end = part_of_unit_after(after, amount);  // "a litre and a half"
    add("dose-" + decimal(amount) + std::string(*dose));
    use(i, end);
    last_dose_ = end;
    return;
  }
  // "2 a day", "three per week"
  if (auto period = per_period(a->next, false); period && !glued) {
    frequency_key(a->value, *period);
    use(i, a->next + 2);
    return;
  }
  // "In 2015 Robin was admitted": a year, not a count of what follows it.
  const bool year = year_at(i) && i > 0 && listed(kYearContext, w(i - 1));
  // A spelled count is a figure of prose where a rate follows what it counts ("three snacks a day",
  // "two puffs of salbutamol daily").
  const auto rate_at = [&](std::size_t k) { return per_period(k, true) || period_adverb(w(k)); };
  const bool rated = rate_at(unit_at + 1) || (is(unit_at + 1, "of") && joined(unit_at + 2) && rate_at(unit_at + 3));
  if (!glued && !year && counted_word(unit_at) &&
      (a->digits || a->phrase || listed(kCountUnits, unit) || evidence_ || rated))
    return counted(*a, unit_at, i);
  // "5kg", "3km", "4-hourly"
  if (glued) {
    add("count-" + decimal(a->value) + "-" + term_stem(unit));
    if (evidence_) add("num-" + decimal(a->value));
    use(i, a->next);
    return;
  }
  bare(*a, i);
}

// A word that may begin a figure or change the one before it.
bool figure_word(std::string_view word) {
  if (word.find_first_of("0123456789") != std::string_view::npos) return true;
  static constexpr std::string_view kStarts[] = {
      "a",         "an",       "half", "quarter", "couple", "dozen",     "once",    "twice",    "thrice",
      "every",     "each",     "per",  "last",    "next",   "this",      "noon",    "midnight", "midday",
      "yesterday", "tomorrow", "at",   "by",      "until",  "till",      "around",  "before",   "after",
      "from",      "aged",     "age",  "in",      "bi",     "alternate", "biweekly"};
  if (listed(kStarts, word) || number_word(word) || ordinal_word(word) || calendar_month(word) || weekday_index(word) ||
      time_unit(word) || period_adverb(word) || listed(kOrdinalHeads, word))
    return true;
  return false;
}

}  // namespace
}  // namespace figure_scan

std::size_t settled_figures(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  constexpr std::size_t kOutside = std::string_view::npos;  // not inside a word
  std::size_t i = 0;
  std::size_t start = kOutside;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_white_space(decode_at(text, i));
    if (!space && start == kOutside) start = at;
    if (space && start != kOutside) {
      words.emplace_back(start, at);
      start = kOutside;
    }
  }
  if (start != kOutside) words.emplace_back(start, text.size());
  auto figure_at = [&](std::size_t k) {
    const std::string folded = to_lower(fold_text(text.substr(words[k].first, words[k].second - words[k].first)));
    // Each letter and digit run of the word: "o'clock", "(9)", "twenty-five".
    std::size_t run = 0;
    std::size_t j = 0;
    while (j <= folded.size()) {
      const std::size_t at = j;
      bool alnum = false;
      if (j < folded.size()) {
        const char32_t c = decode_at(folded, j);
        alnum = is_alphabetic(c) || is_numeric(c);
      } else {
        ++j;
      }
      if (alnum) continue;
      if (at > run && figure_scan::figure_word(std::string_view(folded).substr(run, at - run))) return true;
      run = j;
    }
    return false;
  };
  for (std::size_t k = words.size() > 6 ? words.size() - 6 : 0; k < words.size(); ++k) {
    if (!figure_at(k)) continue;
    // From the start of the figure the word belongs to ("6 hours": not "hours" alone).
    while (k > 0 && figure_at(k - 1)) --k;
    return words[k].first;
  }
  return text.size();
}

std::string canonical_number(std::string_view digits) {
  const auto dot = digits.find('.');
  std::string_view whole_part = digits.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  while (!whole_part.empty() && whole_part.front() == '0') whole_part.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = whole_part.empty() ? "0" : std::string(whole_part);
  if (!fraction.empty()) out += "." + std::string(fraction);
  return out;
}

bool record_word(std::string_view lower_word) {
  return std::ranges::find(figure_scan::kRecordWords, lower_word) != std::end(figure_scan::kRecordWords);
}

std::optional<std::uint32_t> number_word(std::string_view word) {
  static constexpr std::pair<std::string_view, std::uint32_t> kSpelled[] = {
      {"zero", 0},      {"one", 1},       {"two", 2},       {"three", 3},    {"four", 4},      {"five", 5},
      {"six", 6},       {"seven", 7},     {"eight", 8},     {"nine", 9},     {"ten", 10},      {"eleven", 11},
      {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15}, {"sixteen", 16},  {"seventeen", 17},
      {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},   {"thirty", 30},  {"forty", 40},    {"fifty", 50},
      {"sixty", 60},    {"seventy", 70},  {"eighty", 80},   {"ninety", 90},  {"hundred", 100},
  };
  if (word.empty() || word == "+" || word == "-") return std::nullopt;
  for (const auto& [spelled, value] : kSpelled)
    if (spelled == word) return value;
  if (word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

void word_figures(std::string_view work, bool for_evidence, std::optional<chr::year_month_day> written_on,
                  AnchorSet& keys) {
  const auto tokens = figure_scan::tokens_of(work);
  figure_scan::FigureScan(tokens, for_evidence, written_on, keys).run();
}

void clock_keys(std::uint32_t hour, std::uint32_t minute, bool dial_only, bool for_evidence, AnchorSet& keys) {
  const std::uint32_t dial = hour % 12 == 0 ? 12 : hour % 12;
  const std::string mm = figure_scan::zero_padded(minute, 2);
  if (for_evidence || dial_only) keys.insert("dial-" + std::to_string(dial) + ":" + mm);
  if (!dial_only) {
    keys.insert("time-" + figure_scan::zero_padded(hour, 2) + ":" + mm);
  } else if (for_evidence) {
    for (const std::uint32_t h : {hour % 12, hour % 12 + 12})
      keys.insert("time-" + figure_scan::zero_padded(h, 2) + ":" + mm);
  }
}

void date_keys(std::uint32_t year, std::uint32_t month, std::uint32_t day, AnchorSet& keys) {
  keys.insert("date-" + figure_scan::zero_padded(year, 4) + "-" + figure_scan::zero_padded(month, 2) + "-" +
              figure_scan::zero_padded(day, 2));
  keys.insert("date-" + figure_scan::zero_padded(month, 2) + "-" + figure_scan::zero_padded(day, 2));
  if (month >= 1 && month <= 12) keys.insert("month-" + std::string(figure_scan::kCalendarMonths[month - 1]));
  const chr::year_month_day date{chr::year(static_cast<int>(year)), chr::month(month), chr::day(day)};
  if (!date.ok()) return;
  const chr::sys_days on(date);
  keys.insert("year-" + std::to_string(year));
  keys.insert(figure_scan::month_key(date));
  keys.insert(figure_scan::week_key(on));
  keys.insert("wd-" + std::string(figure_scan::kWeekdayNames[(chr::weekday(on).c_encoding() + 6) % 7]));
}

std::optional<chr::year_month_day> iso_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto part = [&](std::size_t at, std::size_t n) { return number_word(text.substr(at, n)); };
  const auto y = part(0, 4);
  const auto m = part(5, 2);
  const auto d = part(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const chr::year_month_day date{chr::year(static_cast<int>(*y)), chr::month(*m), chr::day(*d)};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<std::uint32_t> month_number(std::string_view lower_word) { return figure_scan::calendar_month(lower_word); }

std::optional<std::size_t> weekday_of(std::string_view lower_word, bool english_words) {
  if (const auto day = figure_scan::weekday_index(lower_word)) return day;
  return figure_scan::short_weekday(lower_word, english_words);
}

std::string_view weekday_name(std::size_t day) { return figure_scan::kWeekdayNames.at(day); }

std::optional<std::string_view> time_unit_name(std::string_view lower_word) {
  const auto unit = figure_scan::time_unit(lower_word);
  if (!unit) return std::nullopt;
  return unit->name;
}

std::optional<std::string> resolve_relative(std::string_view key, chr::year_month_day written_on) {
  const chr::sys_days on(written_on);
  auto offset_of = [](std::string_view text) -> std::optional<long long> {
    if (text.size() < 2 || (text[0] != '-' && text[0] != '+')) return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 100'000) return std::nullopt;
    return text[0] == '-' ? -value : value;
  };
  if (key.starts_with("rel-day")) {
    auto days = offset_of(key.substr(7));
    if (!days) return std::nullopt;
    return figure_scan::date_key(chr::year_month_day(on + chr::days(*days)));
  }
  if (key.starts_with("rel-week")) {
    auto weeks = offset_of(key.substr(8));
    if (!weeks) return std::nullopt;
    return figure_scan::week_key(on + chr::days(7 * *weeks));
  }
  if (key.starts_with("rel-month")) {
    auto months = offset_of(key.substr(9));
    if (!months) return std::nullopt;
    const chr::year_month_day first_of{written_on.year(), written_on.month(), chr::day(1)};
    return figure_scan::month_key(first_of + chr::months(*months));
  }
  if (key.starts_with("rel-year")) {
    auto years = offset_of(key.substr(8));
    if (!years) return std::nullopt;
    return "year-" + std::to_string(static_cast<int>(written_on.year()) + *years);
  }
  for (const std::string_view which : {"last", "next", "this"}) {
    const std::string prefix = "rel-" + std::string(which) + "-";
    if (!key.starts_with(prefix)) continue;
    const auto day = figure_scan::weekday_index(key.substr(prefix.size()));
    if (!day) return std::nullopt;
    const unsigned wanted = static_cast<unsigned>((*day + 1) % 7);
    chr::sys_days found = which == "this" ? figure_scan::monday_of(on) + chr::days(static_cast<long long>(*day)) : on;
    if (which != "this") {
      const chr::days step(which == "last" ? -1 : 1);
      do {
        found += step;
      } while (chr::weekday(found).c_encoding() != wanted);
    }
    return figure_scan::date_key(chr::year_month_day(found));
  }
  return std::nullopt;
}

}  // namespace talvorin::domain::assistant::grounding
