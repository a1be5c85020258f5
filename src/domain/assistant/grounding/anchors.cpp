#include "domain/assistant/grounding/anchors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "domain/assistant/grounding/fixed_pattern.hpp"
#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames{"january",   "february", "march",    "april",
                                                       "may",       "june",     "july",     "august",
                                                       "september", "october",  "november", "december"};

struct AnchorPatterns {
  FixedPattern time{R"((?i)\b(\d{1,2})(?::(\d{2}))?\s*(am|pm)\b|\b(\d{1,2}):(\d{2})\b)", "static time anchor regex"};
  FixedPattern dose{R"((?i)\b(\d+(?:\.\d+)?)\s*(mg|mcg|g|ml)\b)", "static dose anchor regex"};
  FixedPattern date{R"(\b(\d{4})-(\d{2})-(\d{2})\b)", "static date anchor regex"};
  FixedPattern list_ordinal{R"((?m)(^|[\n;:])\s*(\d+)(\.\s))", "static list ordinal regex"};
  FixedPattern ratio{R"(\b(\d+(?:\.\d+)?)\s*/\s*(\d+(?:\.\d+)?)\b)", "static ratio anchor regex"};
  FixedPattern number{R"(\b\d+(?:\.\d+)?\b)", "static number anchor regex"};
};

const AnchorPatterns& anchor_patterns() {
  static const AnchorPatterns patterns;
  return patterns;
}

std::string_view group_text(std::string_view text, const PatternMatch& match, std::size_t group) {
  if (group >= match.size() || !match[group]) return {};
  return text.substr(match[group]->start, match[group]->end - match[group]->start);
}

bool took_part(const PatternMatch& match, std::size_t group) { return group < match.size() && match[group]; }

std::optional<std::uint32_t> ascii_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void blank(std::string& text, const PatternGroup& span) {
  for (std::size_t i = span.start; i < span.end; ++i) text[i] = ' ';
}

std::string two_digits(std::uint32_t value) {
  std::string out = std::to_string(value);
  return out.size() < 2 ? "0" + out : out;
}

std::string padded(std::uint32_t value, std::size_t width) {
  std::string out = std::to_string(value);
  while (out.size() < width) out.insert(out.begin(), '0');
  return out;
}

void clock_times(std::string& work, bool for_evidence, AnchorSet& keys) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().time.all(work)) {
    std::optional<std::uint32_t> hour;
    std::optional<std::uint32_t> minute;
    if (took_part(match, 3)) {
      hour = ascii_u32(group_text(work, match, 1));
      minute = took_part(match, 2) ? ascii_u32(group_text(work, match, 2)) : std::optional<std::uint32_t>(0);
      if (!hour || !minute || *hour > 23 || *minute > 59) continue;
      const bool pm = group_text(work, match, 3) == "pm";
      if (pm && *hour < 12) *hour += 12;
      if (!pm && *hour == 12) hour = 0;
    } else {
      hour = ascii_u32(group_text(work, match, 4));
      minute = ascii_u32(group_text(work, match, 5));
      if (!hour || !minute || *hour > 23 || *minute > 59) continue;
    }
    keys.insert("time-" + two_digits(*hour) + ":" + two_digits(*minute));
    keys.insert("num-" + std::to_string(*hour));
    if (for_evidence) {
      const std::uint32_t twelve = *hour == 0 ? 12 : *hour > 12 ? *hour - 12 : *hour;
      keys.insert("num-" + std::to_string(twelve));
    }
    consumed.push_back(*match[0]);
  }
  for (const auto& span : consumed) blank(work, span);
}

void doses(std::string& work, AnchorSet& keys) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().dose.all(work)) {
    const std::string amount = canonical_number(group_text(work, match, 1));
    keys.insert("dose-" + amount + to_lower(group_text(work, match, 2)));
    keys.insert("num-" + amount);
    consumed.push_back(*match[0]);
  }
  for (const auto& span : consumed) blank(work, span);
}

void iso_dates(std::string& work, AnchorSet& keys) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().date.all(work)) {
    const std::string_view year = group_text(work, match, 1);
    const std::string_view month = group_text(work, match, 2);
    const std::string_view day = group_text(work, match, 3);
    keys.insert("date-" + std::string(year) + "-" + std::string(month) + "-" + std::string(day));
    keys.insert("date-" + std::string(month) + "-" + std::string(day));
    keys.insert("num-" + canonical_number(year));
    keys.insert("num-" + canonical_number(day));
    if (auto m = ascii_u32(month); m && *m >= 1 && *m <= 12) keys.insert("month-" + std::string(kMonthNames[*m - 1]));
    consumed.push_back(*match[0]);
  }
  for (const auto& span : consumed) blank(work, span);
}

void list_ordinals(std::string& work) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().list_ordinal.all(work))
    consumed.push_back(PatternGroup{match[2]->start, match[3]->end});
  for (const auto& span : consumed) blank(work, span);
}

void ratios_and_numbers(const std::string& work, AnchorSet& keys) {
  for (const auto& match : anchor_patterns().ratio.all(work))
    keys.insert("ratio-" + canonical_number(group_text(work, match, 1)) + "/" +
                canonical_number(group_text(work, match, 2)));
  for (const auto& match : anchor_patterns().number.all(work))
    keys.insert("num-" + canonical_number(group_text(work, match, 0)));
}

std::vector<AnchorWord> split_words(std::string_view lower) {
  std::vector<AnchorWord> words;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i < lower.size()) {
    const std::size_t at = i;
    const char32_t c = decode_at(lower, i);
    const bool word_char = is_alphabetic(c) || is_numeric(c);
    if (word_char && !start) start = at;
    if (!word_char && start) {
      words.push_back({std::string(lower.substr(*start, at - *start)), *start, at});
      start.reset();
    }
  }
  if (start) words.push_back({std::string(lower.substr(*start)), *start, lower.size()});
  return words;
}

std::optional<std::size_t> month_number(std::string_view word) {
  for (std::size_t m = 0; m < kMonthNames.size(); ++m)
    if (kMonthNames[m] == word) return m + 1;
  return std::nullopt;
}

std::optional<std::uint32_t> day_of_month(std::string_view word) {
  for (std::string_view suffix : {"st", "nd", "rd", "th"}) {
    if (word.ends_with(suffix)) {
      word.remove_suffix(2);
      break;
    }
  }
  auto day = number_word(word);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return day;
}

std::optional<std::uint32_t> year_word(std::string_view word) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto year = ascii_u32(word);
  if (!year || *year < 1900 || *year > 2200) return std::nullopt;
  return year;
}

void date_in_words(const std::vector<AnchorWord>& words, std::size_t i, AnchorSet& keys) {
  const auto month = month_number(words[i].text);
  if (!month) return;
  std::optional<std::uint32_t> day;
  std::optional<std::uint32_t> year;
  if (i > 0 && (day = day_of_month(words[i - 1].text))) {
    if (i + 1 < words.size()) year = year_word(words[i + 1].text);
  } else if (i + 1 < words.size() && (day = day_of_month(words[i + 1].text))) {
    if (i + 2 < words.size()) year = year_word(words[i + 2].text);
    if (!year && i > 0) year = year_word(words[i - 1].text);
  } else {
    return;
  }
  const std::string month_day = two_digits(static_cast<std::uint32_t>(*month)) + "-" + two_digits(*day);
  keys.insert("month-" + std::string(kMonthNames[*month - 1]));
  if (year) {
    keys.insert("date-" + month_day);
    keys.insert("date-" + padded(*year, 4) + "-" + month_day);
  } else {
    keys.insert("date-" + month_day);
  }
}

void clock_words(std::span<const std::string_view> w, bool for_evidence, AnchorSet& keys) {
  const std::size_t n = w.size();
  if (w[0].size() >= 2 && w[0].front() == '0') return;
  const bool morning = (n == 2 && w[1] == "am") || (n == 3 && w[1] == "a" && w[2] == "m") ||
                       (n == 4 && w[1] == "in" && w[2] == "the" && w[3] == "morning");
  const bool evening = (n == 2 && w[1] == "pm") || (n == 3 && w[1] == "p" && w[2] == "m") ||
                       (n == 4 && w[1] == "in" && w[2] == "the" && (w[3] == "afternoon" || w[3] == "evening"));
  if (!morning && !evening) return;
  const auto hour = number_word(w[0]);
  if (!hour) return;
  std::uint32_t clock = 0;
  if (morning) {
    if (*hour > 23) return;
    clock = *hour == 12 ? 0 : *hour;
  } else {
    if (*hour > 12) return;
    clock = *hour == 12 ? 12 : *hour + 12;
  }
  const std::string key = "time-" + two_digits(clock) + ":00";
  if (for_evidence) keys.insert("num-" + canonical_number(key.substr(5, 2)));
  keys.insert(key);
  keys.insert("num-" + std::to_string(*hour));
}

std::optional<std::string_view> frequency_unit(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
      {"day", "day"},       {"days", "day"},    {"daily", "day"},    {"week", "week"},
      {"weeks", "week"},    {"weekly", "week"}, {"month", "month"},  {"months", "month"},
      {"monthly", "month"}, {"year", "year"},   {"years", "year"},   {"yearly", "year"},
      {"annually", "year"}, {"night", "night"}, {"nights", "night"}, {"nightly", "night"},
  };
  for (const auto& [form, unit] : kUnits)
    if (form == word) return unit;
  return std::nullopt;
}

bool is_unit_word(std::string_view word) {
  static constexpr std::string_view kUnitWords[] = {
      "hour",  "hours",  "minute", "minutes", "second", "seconds", "day",  "days",  "week",    "weeks",
      "month", "months", "year",   "years",   "night",  "nights",  "time", "times", "session", "sessions",
      "mg",    "mcg",    "g",      "ml",      "tablet", "tablets", "pill", "pills", "dose",    "doses",
      "drink", "drinks", "cup",    "cups",    "unit",   "units",   "kg",   "km",    "miles",   "mile",
      "hr",    "hrs",    "min",    "mins",    "sec",    "secs",    "wk",   "wks",   "yr",      "yrs"};
  return std::find(std::begin(kUnitWords), std::end(kUnitWords), word) != std::end(kUnitWords);
}

// Words that may stand between a spelled number and its unit ("nine more sessions").
bool is_amount_adjective(std::string_view word) {
  static constexpr std::string_view kWords[] = {"more",     "further", "full",       "whole",       "long",
                                                "short",    "extra",   "additional", "consecutive", "straight",
                                                "separate", "broken",  "hour",       "minute",      "weekly"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

std::optional<std::uint32_t> spelled_or_digits(std::span<const AnchorWord> words, std::string_view lower,
                                               std::size_t index, std::size_t& used) {
  if (index >= words.size()) return std::nullopt;
  if (auto compound = compound_number_at(words, lower, index)) {
    used = 2;
    return compound;
  }
  used = 1;
  return number_word(words[index].text);
}

std::string decimal_text(std::uint32_t whole, std::string_view fraction) {
  return canonical_number(std::to_string(whole) + "." + std::string(fraction));
}

// The phrase scan's words and what it writes: the keys found and, in answer mode, the words and
// text consumed.
struct PhraseScan {
  const std::vector<AnchorWord>& words;
  std::string_view lower;
  std::string& work;
  bool for_evidence;
  AnchorSet& keys;
  std::vector<bool>& consumed;

  std::string_view at(std::size_t k) const {
    return k < words.size() ? std::string_view(words[k].text) : std::string_view();
  }
  void consume(std::size_t first, std::size_t last) {
    for (std::size_t k = first; k <= last && k < words.size(); ++k) consumed[k] = true;
    for (std::size_t b = words[first].start; b < words[std::min(last, words.size() - 1)].end; ++b) work[b] = ' ';
  }
  void clock(std::uint32_t hour, std::uint32_t minute) {
    keys.insert("num-" + std::to_string(hour));
    keys.insert("num-" + std::to_string(minute));
    if (!for_evidence) return;
    for (const std::uint32_t h : {hour % 12, hour % 12 + 12}) {
      keys.insert("time-" + two_digits(h) + ":" + two_digits(minute));
      keys.insert("num-" + std::to_string(h));
    }
  }
  bool clock_context_at(std::size_t k) const {
    static constexpr std::string_view kBefore[] = {"at",    "by",     "until", "till", "around",
                                                   "about", "before", "after", "from"};
    return k > 0 && std::find(std::begin(kBefore), std::end(kBefore), at(k - 1)) != std::end(kBefore);
  }
  static bool digits(std::string_view word) {
    return !word.empty() && std::isdigit(static_cast<unsigned char>(word[0]));
  }

  // "twice" and "thrice" are counts; in a frequency ("twice daily") the frequency states it.
  bool counts(std::size_t i, std::string_view w) {
    if (w == "twice" || w == "thrice") {
      const bool frequency = at(i + 1) == "daily" || at(i + 1) == "weekly" || at(i + 1) == "monthly" ||
                             at(i + 1) == "nightly" || at(i + 1) == "yearly" ||
                             ((at(i + 1) == "a" || at(i + 1) == "per") && frequency_unit(at(i + 2)));
      if (!frequency || w == "thrice") keys.insert(w == "twice" ? "num-2" : "num-3");
      return true;
    }
    return false;
  }

  // "noon", "midday", "midnight".
  bool midday(std::size_t, std::string_view w) {
    if (w == "noon" || w == "midday" || w == "midnight") {
      keys.insert(w == "midnight" ? "time-00:00" : "time-12:00");
      if (for_evidence) {
        keys.insert("num-12");
        if (w == "midnight") keys.insert("num-0");
      }
      return true;
    }
    return false;
  }

  // "at nine thirty", "by ten fifteen", "at half nine".
  bool spoken_clock(std::size_t i, std::string_view w) {
    if (clock_context_at(i)) {
      const bool half = w == "half";
      const std::size_t first = half ? i + 1 : i;
      std::size_t hour_words = 0;
      auto hour = spelled_or_digits(words, lower, first, hour_words);
      if (hour && *hour >= 1 && *hour <= 12 && !digits(at(first))) {
        const std::size_t after = first + hour_words;
        std::size_t minute_words = 0;
        auto minutes = half ? std::optional<std::uint32_t>(30) : spelled_or_digits(words, lower, after, minute_words);
        const bool spelled_minutes = half || (minutes && !digits(at(after)) && *minutes >= 10 && *minutes <= 59);
        if (minutes && spelled_minutes && !is_unit_word(at(after + minute_words))) {
          clock(*hour, *minutes);
          consume(i, after + minute_words - 1);
          return true;
        }
      }
    }
    return false;
  }

  // "nine o'clock", "9 oclock".
  bool oclock(std::size_t i, std::string_view) {
    std::size_t used = 0;
    if (auto hour = spelled_or_digits(words, lower, i, used); hour && *hour >= 1 && *hour <= 12) {
      const std::size_t next = i + used;
      const bool oclock = at(next) == "oclock" || (at(next) == "o" && at(next + 1) == "clock");
      if (oclock) {
        keys.insert("num-" + std::to_string(*hour));
        if (for_evidence) {
          for (const std::uint32_t h : {*hour % 12, *hour % 12 + 12}) {
            keys.insert("time-" + two_digits(h) + ":00");
            keys.insert("num-" + std::to_string(h));
          }
        }
        consume(i, next + (at(next) == "o" ? 1 : 0));
        return true;
      }
    }
    return false;
  }

  // "half past nine", "a quarter to eight", "twenty past six", "ten to seven".
  bool minutes_to_or_past(std::size_t i, std::string_view w) {
    std::size_t used = 0;
    std::size_t k = i;
    std::optional<std::uint32_t> minutes;
    std::size_t minute_words = 0;
    if (w == "half") {
      minutes = 30;
      minute_words = 1;
    } else if (w == "quarter") {
      minutes = 15;
      minute_words = 1;
    } else if (auto m = spelled_or_digits(words, lower, i, used); m && (*m == 5 || *m == 10 || *m == 20 || *m == 25)) {
      minutes = m;
      minute_words = used;
    }
    if (minutes) {
      k = i + minute_words;
      const bool past = at(k) == "past";
      // "to" also joins ranges ("ten to twelve people"): a clock only as "quarter to" or after "at", "by" ...
      const std::string_view before = i > 0 ? at(i - 1) : std::string_view();
      const bool clock_context = w == "quarter" || before == "at" || before == "by" || before == "until" ||
                                 before == "till" || before == "around" || before == "about" || before == "before" ||
                                 before == "after";
      const bool to = at(k) == "to" && *minutes != 30 && clock_context;
      std::size_t hour_words = 0;
      auto hour = (past || to) ? spelled_or_digits(words, lower, k + 1, hour_words) : std::nullopt;
      // "five to ten minutes" is a range, not a time.
      if (hour && *hour >= 1 && *hour <= 12 && !is_unit_word(at(k + 1 + hour_words))) {
        if (past) {
          clock(*hour, *minutes);
        } else {
          clock(*hour == 1 ? 12 : *hour - 1, 60 - *minutes);
        }
        consume(i, k + hour_words);
        return true;
      }
    }
    return false;
  }

  // "nine and a half", "9 hours and a quarter", "an hour and a half", "two and three quarters".
  bool fraction(std::size_t i, std::string_view w) {
    std::size_t used = 0;
    std::optional<std::uint32_t> whole;
    std::size_t k = i;
    if (w == "a" || w == "an") {
      if (is_unit_word(at(i + 1))) {
        whole = 1;
        k = i + 2;
      }
    } else if (auto n = spelled_or_digits(words, lower, i, used)) {
      whole = n;
      k = i + used;
      if (is_unit_word(at(k))) ++k;
    }
    if (whole && at(k) == "and") {
      std::optional<std::string_view> fraction;
      std::size_t last = k;
      if (at(k + 1) == "a" && at(k + 2) == "half") fraction = "5";
      if (at(k + 1) == "a" && at(k + 2) == "quarter") fraction = "25";
      if (at(k + 1) == "three" && (at(k + 2) == "quarters" || at(k + 2) == "quarter")) fraction = "75";
      if (fraction) {
        last = k + 2;
        keys.insert("num-" + decimal_text(*whole, *fraction));
        if (!for_evidence) consume(i, last);
        return true;
      }
    }
    return false;
  }

  // "a dozen", "half a dozen", "two dozen"; "dozens" states no figure.
  bool dozen(std::size_t i, std::string_view w) {
    if (w == "dozen") {
      std::optional<std::uint32_t> count;
      std::size_t first = i;
      if (i >= 2 && at(i - 1) == "a" && at(i - 2) == "half") {
        count = 6;
        first = i - 2;
      } else if (i >= 1 && at(i - 1) == "a") {
        count = 12;
        first = i - 1;
      } else if (i >= 1 && !consumed[i - 1]) {
        if (auto n = number_word(at(i - 1))) {
          count = *n * 12;
          first = i - 1;
        }
      }
      if (!count) count = 12;
      keys.insert("num-" + std::to_string(*count));
      if (!for_evidence) consume(first, i);
    }
    return false;
  }
};

// Figures written as phrases: "half past nine", "quarter to eight", "twenty past six", "nine
// o'clock", "nine and a half", "an hour and a quarter", "a dozen", "half a dozen", "two dozen".
// Each phrase gives the figures it states; in answer mode its words and digits are consumed, so
// "9 and a half" states 9.5 and not 9. Evidence mode adds the clock readings either side of noon.
void phrase_figures(const std::vector<AnchorWord>& words, std::string_view lower, std::string& work, bool for_evidence,
                    AnchorSet& keys, std::vector<bool>& consumed) {
  PhraseScan scan{words, lower, work, for_evidence, keys, consumed};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (consumed[i]) continue;
    const std::string_view w = scan.at(i);
    if (scan.counts(i, w) || scan.midday(i, w) || scan.spoken_clock(i, w) || scan.oclock(i, w) ||
        scan.minutes_to_or_past(i, w) || scan.fraction(i, w))
      continue;
    scan.dozen(i, w);
  }
}
}  // namespace

std::optional<std::string> first_iso_date(std::string_view text) {
  const std::string valid = valid_utf8_text(text);
  auto matches = anchor_patterns().date.all(valid);
  if (matches.empty()) return std::nullopt;
  return std::string(group_text(valid, matches.front(), 0));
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
  return ascii_u32(word);
}

std::string canonical_number(std::string_view digits) {
  const auto dot = digits.find('.');
  std::string_view whole = digits.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = whole.empty() ? "0" : std::string(whole);
  if (!fraction.empty()) out += "." + std::string(fraction);
  return out;
}

std::optional<std::uint32_t> compound_number_at(std::span<const AnchorWord> words, std::string_view lower,
                                                std::size_t index) {
  static constexpr std::string_view kTens[] = {"twenty", "thirty",  "forty",  "fifty",
                                               "sixty",  "seventy", "eighty", "ninety"};
  static constexpr std::string_view kUnits[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  if (index + 1 >= words.size()) return std::nullopt;
  const auto& first = words[index];
  const auto& second = words[index + 1];
  if (std::find(std::begin(kTens), std::end(kTens), first.text) == std::end(kTens)) return std::nullopt;
  if (std::find(std::begin(kUnits), std::end(kUnits), second.text) == std::end(kUnits)) return std::nullopt;
  const std::string_view between = lower.substr(first.end, second.start - first.end);
  bool spaces = !between.empty();
  for_each_code_point(between, [&](char32_t c) { spaces = spaces && is_white_space(c); });
  if (between != "-" && !spaces) return std::nullopt;
  return *number_word(first.text) + *number_word(second.text);
}

std::optional<std::string> frequency_anchor(std::span<const std::string_view> w) {
  const std::size_t n = w.size();
  auto key = [](std::string_view count, std::string_view unit) {
    return "freq-" + std::string(count) + "-" + std::string(unit);
  };
  if (n == 1) {
    if (w[0] == "daily") return key("1", "day");
    if (w[0] == "weekly") return key("1", "week");
    if (w[0] == "monthly") return key("1", "month");
    if (w[0] == "yearly" || w[0] == "annually") return key("1", "year");
    if (w[0] == "nightly") return key("1", "night");
  } else if (n == 2) {
    if (w[0] == "each" && (w[1] == "day" || w[1] == "night")) return key("1", w[1]);
    if (w[0] == "once" && w[1] == "daily") return key("1", "day");
    if (w[0] == "once" && w[1] == "weekly") return key("1", "week");
    if (w[0] == "every" && (w[1] == "day" || w[1] == "week" || w[1] == "month" || w[1] == "year" || w[1] == "night"))
      return key("1", w[1]);
    if (w[0] == "twice" && w[1] == "daily") return key("2", "day");
    if (w[0] == "twice" && w[1] == "weekly") return key("2", "week");
    if (w[0] == "twice" && w[1] == "monthly") return key("2", "month");
  } else if (n == 3) {
    const auto unit = frequency_unit(w[2]);
    if (!unit) return std::nullopt;
    if (w[0] == "every" && w[1] == "other") return "freq-every-other-" + std::string(*unit);
    if (auto count = number_word(w[0]); count && w[1] == "x") return key(std::to_string(*count), *unit);
    if (w[0] == "once" && (w[1] == "a" || w[1] == "per")) return key("1", *unit);
    if (w[0] == "twice" && (w[1] == "a" || w[1] == "per")) return key("2", *unit);
  } else if (n == 4) {
    const auto unit = frequency_unit(w[3]);
    const auto count = number_word(w[0]);
    if (unit && count && (w[1] == "times" || w[1] == "time") && (w[2] == "a" || w[2] == "per"))
      return key(std::to_string(*count), *unit);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> spelled_amount_at(std::span<const AnchorWord> words, std::string_view lower,
                                               std::size_t index) {
  const auto is_unit = [&](std::size_t k) { return k < words.size() && is_unit_word(words[k].text); };
  const auto& word = words[index].text;
  if (word.empty() || word.find_first_of("0123456789") != std::string::npos) return std::nullopt;
  if (index > 0 && compound_number_at(words, lower, index - 1)) return std::nullopt;
  const auto unit_after = [&](std::size_t k) {
    return is_unit(k) || (k < words.size() && is_amount_adjective(words[k].text) && is_unit(k + 1));
  };
  if (auto compound = compound_number_at(words, lower, index); compound && unit_after(index + 2)) return compound;
  if (auto value = number_word(word); value && unit_after(index + 1)) return value;
  return std::nullopt;
}

AnchorSet anchors(std::string_view text, bool for_evidence) {
  AnchorSet keys;
  // Read as a reader sees it: "⁹", "９", "ni\u00ADne" and "nіne" (a Cyrillic і) all state nine.
  const std::string lower = to_lower(fold_text(text));
  std::string work = lower;
  clock_times(work, for_evidence, keys);
  doses(work, keys);
  iso_dates(work, keys);
  list_ordinals(work);
  const auto words = split_words(lower);
  std::vector<bool> consumed(words.size(), false);
  phrase_figures(words, lower, work, for_evidence, keys, consumed);
  ratios_and_numbers(work, keys);
  for (std::size_t i = 0; i < words.size(); ++i) {
    date_in_words(words, i, keys);
    if (!for_evidence) {
      if (consumed[i]) continue;
      // A spelled amount of a unit ("nine hours") states a figure as surely as its digits do.
      if (auto spelled = spelled_amount_at(words, lower, i)) keys.insert("num-" + std::to_string(*spelled));
      continue;
    }
    if (auto compound = compound_number_at(words, lower, i)) {
      keys.insert("num-" + std::to_string(*compound));
    } else if (auto value = number_word(words[i].text)) {
      if (!(i > 0 && compound_number_at(words, lower, i - 1))) keys.insert("num-" + std::to_string(*value));
    }
  }
  std::vector<std::string_view> window;
  for (std::size_t s = 0; s < words.size(); ++s) {
    for (std::size_t k = 1; k <= 4; ++k) {
      window.clear();
      for (std::size_t j = s; j < std::min(s + k, words.size()); ++j) window.push_back(words[j].text);
      if (auto frequency = frequency_anchor(window)) {
        if (for_evidence && window[0] == "twice") keys.insert("num-2");
        if (for_evidence && window[0] == "once") keys.insert("num-1");
        keys.insert(*frequency);
      }
      clock_words(window, for_evidence, keys);
    }
  }
  return keys;
}

bool verify_anchors(std::string_view prose, std::span<const std::string> evidence_texts) {
  const AnchorSet wanted = anchors(prose, false);
  if (wanted.empty()) return true;
  AnchorSet held;
  for (const auto& evidence : evidence_texts) held.merge(anchors(evidence, true));
  for (const auto& key : wanted)
    if (!held.contains(key)) return false;
  return true;
}

}  // namespace talvorin::domain::assistant::grounding
