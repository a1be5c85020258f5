#include "domain/assistant/grounding/anchors.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/assistant/grounding/assertion_status.hpp"
#include "domain/assistant/grounding/fixed_pattern.hpp"
#include "domain/assistant/grounding/term_support.hpp"
#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/assistant/grounding/word_tables.hpp"
#include "domain/unicode_case.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

struct AnchorPatterns {
  FixedPattern time{R"((?i)\b(\d{1,2})(?::(\d{2}))?\s*(am|pm)\b|\b(\d{1,2}):(\d{2})\b)", "static time anchor regex"};
  FixedPattern dose{R"((?i)\b(\d+(?:\.\d+)?)\s*(mg|mcg|g|ml|km|kilometres|kilometers|metres|meters)\b)",
                    "static dose anchor regex"};
  FixedPattern date{R"(\b(\d{4})-(\d{2})-(\d{2})\b)", "static date anchor regex"};
  FixedPattern slashed_date{R"(\b(\d{1,2})/(\d{1,2})/(\d{4}|\d{2})\b)", "static slashed date anchor regex"};
  FixedPattern list_ordinal{R"((?m)(^|[\n;:])\s*(\d+)(\.\s))", "static list ordinal regex"};
  FixedPattern ratio{R"(\b(\d+(?:\.\d+)?)\s*/\s*(\d+(?:\.\d+)?)\b)", "static ratio anchor regex"};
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

// A consumed figure is overwritten, offsets unchanged, with a mark that keeps the words either
// side of it apart.
void blank_all(std::string& work, const std::vector<PatternGroup>& spans, char mark = kBlankedFigure) {
  for (const auto& span : spans)
    for (std::size_t i = span.start; i < span.end; ++i) work[i] = mark;
}

// The hour before a clock time's "am" or "pm" that shares it ("between 2 and 4 pm", "2-4 pm",
// "from 9 to 11 am"): its span and hour, when one stands there and comes earlier on the dial.
std::optional<std::pair<PatternGroup, std::uint32_t>> shared_meridiem(const std::string& work, std::size_t at,
                                                                      std::uint32_t later) {
  std::size_t k = at;
  const auto skip_spaces = [&] {
    while (k > 0 && work[k - 1] == ' ') --k;
  };
  skip_spaces();
  bool joined = false;
  for (const std::string_view joint : {"and", "to", "until", "till", "-", "\u2013"}) {
    if (k < joint.size() || work.compare(k - joint.size(), joint.size(), joint) != 0) continue;
    const bool word = std::isalpha(static_cast<unsigned char>(joint[0]));
    if (word && k > joint.size() && std::isalpha(static_cast<unsigned char>(work[k - joint.size() - 1]))) continue;
    k -= joint.size();
    joined = true;
    break;
  }
  if (!joined) return std::nullopt;
  skip_spaces();
  const std::size_t end = k;
  while (k > 0 && std::isdigit(static_cast<unsigned char>(work[k - 1]))) --k;
  if (k == end || end - k > 2) return std::nullopt;
  if (k > 0 && (std::isalnum(static_cast<unsigned char>(work[k - 1])) || work[k - 1] == ':' || work[k - 1] == '.'))
    return std::nullopt;
  const auto hour = ascii_u32(std::string_view(work).substr(k, end - k));
  if (!hour || *hour < 1 || *hour >= later) return std::nullopt;
  return std::pair{PatternGroup{k, end}, *hour};
}

void clock_times(std::string& work, bool for_evidence, AnchorSet& keys) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().time.all(work)) {
    std::optional<std::uint32_t> hour;
    std::optional<std::uint32_t> minute;
    bool dial_only = false;
    if (took_part(match, 3)) {
      hour = ascii_u32(group_text(work, match, 1));
      minute = took_part(match, 2) ? ascii_u32(group_text(work, match, 2)) : std::optional<std::uint32_t>(0);
      if (!hour || !minute || *hour > 23 || *minute > 59) continue;
      const bool pm = group_text(work, match, 3) == "pm";
      if (*hour >= 1 && *hour <= 12) {
        // Noon ends no such range: "11 to 12 pm" is read no further.
        if (auto earlier = *hour == 12 ? std::nullopt : shared_meridiem(work, match[0]->start, *hour)) {
          clock_keys(earlier->second + (pm && earlier->second < 12 ? 12 : 0), 0, false, for_evidence, keys);
          consumed.push_back(earlier->first);
        }
      }
      if (pm && *hour < 12) *hour += 12;
      if (!pm && *hour == 12) hour = 0;
    } else {
      const std::string_view hour_text = group_text(work, match, 4);
      hour = ascii_u32(hour_text);
      minute = ascii_u32(group_text(work, match, 5));
      if (!hour || !minute || *hour > 23 || *minute > 59) continue;
      // "9:30" without "am"/"pm" is a reading of the dial; "09:30" and "21:30" are not.
      dial_only = *hour >= 1 && *hour <= 12 && hour_text.front() != '0';
    }
    clock_keys(*hour, *minute, dial_only && !for_evidence, for_evidence, keys);
    if (dial_only && for_evidence) clock_keys(*hour, *minute, true, true, keys);
    consumed.push_back(*match[0]);
  }
  blank_all(work, consumed);
}

void doses(std::string& work, AnchorSet& keys) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().dose.all(work)) {
    keys.insert("dose-" + canonical_number(group_text(work, match, 1)) + to_lower(group_text(work, match, 2)));
    consumed.push_back(*match[0]);
  }
  blank_all(work, consumed, kBlankedDose);
}

void iso_dates(std::string& work, AnchorSet& keys) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().date.all(work)) {
    const auto year = ascii_u32(group_text(work, match, 1));
    const auto month = ascii_u32(group_text(work, match, 2));
    const auto day = ascii_u32(group_text(work, match, 3));
    if (year && month && day) date_keys(*year, *month, *day, keys);
    consumed.push_back(*match[0]);
  }
  blank_all(work, consumed);
}

// Whether a reading falls within `days` either side of some record's date.
bool near_any(std::chrono::year_month_day date, std::span<const std::chrono::year_month_day> near, long days) {
  const std::chrono::sys_days day{date};
  return std::ranges::any_of(near, [&](const std::chrono::year_month_day& record) {
    const auto apart = (day - std::chrono::sys_days{record}).count();
    return apart >= -days && apart <= days;
  });
}

// "10/01/2026" is read in the workspace's order: the 10th of January day first, the 1st of
// October month first. The other reading stands only where the workspace's is no date, or is far
// from every record's date while the other is near one (a month-first note of 10 January that
// writes "10/01/2026").
void slashed_dates(std::string& work, bool for_evidence, DateReading reading, AnchorSet& keys) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().slashed_date.all(work)) {
    const auto first = ascii_u32(group_text(work, match, 1));
    const auto second = ascii_u32(group_text(work, match, 2));
    auto year = ascii_u32(group_text(work, match, 3));
    if (!first || !second || !year) continue;
    if (*year < 100) *year += 2000;
    const bool day_first = reading.order == DateOrder::DayFirst;
    const auto date_of_parts = [&](std::uint32_t month, std::uint32_t day) {
      return std::chrono::year_month_day{std::chrono::year(static_cast<int>(*year)), std::chrono::month(month),
                                         std::chrono::day(day)};
    };
    const auto own = day_first ? date_of_parts(*second, *first) : date_of_parts(*first, *second);
    const auto other = day_first ? date_of_parts(*first, *second) : date_of_parts(*second, *first);
    std::optional<std::chrono::year_month_day> read;
    // The workspace's reading stands within half a year of a record (a note may tell of a hearing
    // months ahead); the other only where it is within a month, as a note's own date written the
    // other way round is.
    if (own.ok() && (reading.near.empty() || near_any(own, reading.near, 183))) {
      read = own;
    } else if (other.ok() && (!own.ok() || near_any(other, reading.near, 31))) {
      read = other;
    } else if (own.ok()) {
      read = own;
    }
    if (!read) continue;
    const auto y = static_cast<std::uint32_t>(static_cast<int>(read->year()));
    const auto m = static_cast<unsigned>(read->month());
    const auto d = static_cast<unsigned>(read->day());
    if (for_evidence) {
      date_keys(y, m, d, keys);
    } else {
      char day_key[32];
      std::snprintf(day_key, sizeof day_key, "date-%04u-%02u-%02u", y, m, d);
      keys.insert(day_key);
    }
    consumed.push_back(*match[0]);
  }
  blank_all(work, consumed);
}

// A record's day and month without a year ("born 12/01") at `match`, in the workspace's order,
// where that day falls within three months of the record's own date: a date besides whatever else
// it may be (a score, "2/52").
void short_date(const std::string& work, const PatternMatch& match, DateOrder order,
                std::chrono::year_month_day written_on, AnchorSet& keys) {
  const auto first = ascii_u32(group_text(work, match, 1));
  const auto second = ascii_u32(group_text(work, match, 2));
  if (!first || !second || group_text(work, match, 1).size() > 2 || group_text(work, match, 2).size() > 2) return;
  const auto end = match[0]->end;
  if (end < work.size() && work[end] == '/') return;  // a date with its year, read before
  const unsigned month = order == DateOrder::DayFirst ? *second : *first;
  const unsigned day = order == DateOrder::DayFirst ? *first : *second;
  const int year = static_cast<int>(written_on.year());
  for (const int y : {year - 1, year, year + 1}) {
    const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(month), std::chrono::day(day)};
    if (date.ok() && near_any(date, std::span(&written_on, 1), 92))
      date_keys(static_cast<std::uint32_t>(y), month, day, keys);
  }
}

void list_ordinals(std::string& work) {
  std::vector<PatternGroup> consumed;
  for (const auto& match : anchor_patterns().list_ordinal.all(work))
    consumed.push_back(PatternGroup{match[2]->start, match[3]->end});
  for (const auto& span : consumed)
    for (std::size_t i = span.start; i < span.end; ++i) work[i] = ' ';
}

struct WorkToken {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
  bool digits = false;
};

// Numbers (digits, with a decimal part), letter words and dashes of the work text, with offsets.
std::vector<WorkToken> work_tokens(const std::string& work) {
  std::vector<WorkToken> out;
  for (std::size_t i = 0; i < work.size();) {
    const unsigned char c = static_cast<unsigned char>(work[i]);
    if (std::isdigit(c)) {
      std::size_t k = i;
      while (k < work.size() &&
             (std::isdigit(static_cast<unsigned char>(work[k])) ||
              (work[k] == '.' && k + 1 < work.size() && std::isdigit(static_cast<unsigned char>(work[k + 1])))))
        ++k;
      out.push_back({i, k, work.substr(i, k - i), true});
      i = k;
    } else if (c >= 'a' && c <= 'z') {
      std::size_t k = i;
      while (k < work.size() && work[k] >= 'a' && work[k] <= 'z') ++k;
      out.push_back({i, k, work.substr(i, k - i), false});
      i = k;
    } else if (c == '-' || work.compare(i, 3, "\u2013") == 0) {
      const std::size_t k = i + (c == '-' ? 1 : 3);
      out.push_back({i, k, "-", false});
      i = k;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::string> token_number(const WorkToken& t) {
  if (t.digits) return canonical_number(t.text);
  if (auto value = number_word(t.text)) return std::to_string(*value);
  return std::nullopt;
}

// The score a named measure is given ("PHQ-9 was 12", "GAD-7 16", "scored 12 on the PHQ-9"), so
// two measures' scores are not swapped.
void measure_score(const std::vector<WorkToken>& tokens, std::size_t first, std::size_t last, const std::string& name,
                   AnchorSet& keys) {
  static constexpr std::string_view kBetween[] = {"was", "is", "were", "of", "score", "scored", "at", "total", "now"};
  std::size_t k = last + 1;
  while (k < tokens.size() && k <= last + 3 && std::ranges::find(kBetween, tokens[k].text) != std::end(kBetween)) ++k;
  const auto followed = [&](std::size_t at) {
    return at + 1 < tokens.size() && (tokens[at + 1].text == "/" || tokens[at + 1].text == "-" ||
                                      tokens[at + 1].text == "to" || tokens[at + 1].text == "or");
  };
  if (k < tokens.size() && tokens[k].digits && !followed(k))
    keys.insert("measure-" + name + "-" + canonical_number(tokens[k].text));
  if (first >= 3 && tokens[first - 1].text == "the" && tokens[first - 2].text == "on" && tokens[first - 3].digits)
    keys.insert("measure-" + name + "-" + canonical_number(tokens[first - 3].text));
}

// A number that is part of a name ("PHQ-9", "GAD-7", "type-2") counts nothing: the name is
// its key and its digits are blanked, so a score of 9 is not held by the 9 of "PHQ-9".
void named_numbers(std::string& work, AnchorSet& keys) {
  const auto tokens = work_tokens(work);
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    const auto& name = tokens[i];
    if (name.digits || name.text == "-" || tokens[i + 1].text != "-" || !tokens[i + 2].digits) continue;
    if (tokens[i + 1].start != name.end || tokens[i + 2].start != tokens[i + 1].end) continue;
    const std::string named = name.text + "-" + canonical_number(tokens[i + 2].text);
    keys.insert("name-" + named);
    measure_score(tokens, i, i + 2, named, keys);
    for (std::size_t k = tokens[i + 1].start; k < tokens[i + 2].end; ++k) work[k] = kBlankedFigure;
  }
}

// What a score at `at` is out of ("/10" written against it, or "out of 10" after it), and the
// index of the token that says it.
std::optional<std::pair<std::string, std::size_t>> out_of(const std::string& work, const std::vector<WorkToken>& tokens,
                                                          std::size_t at) {
  if (at + 1 < tokens.size() && tokens[at + 1].digits && tokens[at + 1].start == tokens[at].end + 1 &&
      work[tokens[at].end] == '/')
    return std::pair{canonical_number(tokens[at + 1].text), at + 1};
  if (at + 3 < tokens.size() && tokens[at + 1].text == "out" && tokens[at + 2].text == "of")
    if (auto of = token_number(tokens[at + 3])) return std::pair{*of, at + 3};
  // "on a scale of 10", "on a ten-point scale"
  if (at + 5 < tokens.size() && tokens[at + 1].text == "on" && tokens[at + 2].text == "a") {
    if (tokens[at + 3].text == "scale" && tokens[at + 4].text == "of")
      if (auto of = token_number(tokens[at + 5])) return std::pair{*of, at + 5};
    if (at + 6 < tokens.size() && tokens[at + 4].text == "-" && tokens[at + 5].text == "point" &&
        tokens[at + 6].text == "scale")
      if (auto of = token_number(tokens[at + 3])) return std::pair{*of, at + 6};
  }
  return std::nullopt;
}

// Words before "from 58 to 61" that make it a range, not a change ("anywhere from", "varied from").
bool ranging_word(std::string_view word) {
  for (const std::string_view w : {"anywhere", "ranging", "ranged", "ranges", "range", "varied", "varying", "varies",
                                   "vary", "fluctuated", "fluctuating", "fluctuates"})
    if (word == w) return true;
  return false;
}

bool listed_word(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

// Whether "from" at `from` starts a change ("fell from 30 to 21", "her score went from 18 to 12",
// "PHQ-9 from 18 to 12") rather than a range ("works from 2 to 3 days a week", "has from 3 to 4
// attacks", "anywhere from 58 to 61 kg"): a verb of change or of going before it in its clause, or
// no verb at all.
bool told_as_change(const std::vector<WorkToken>& tokens, std::size_t from) {
  static constexpr std::string_view kGoing[] = {"went",     "gone",     "going", "go",      "goes",     "came",
                                                "come",     "comes",    "moved", "changed", "switched", "shifted",
                                                "improved", "worsened", "up",    "down"};
  if (from > 0 && ranging_word(tokens[from - 1].text)) return false;
  for (std::size_t k = from; k-- > 0 && from - k <= 6;) {
    const std::string& w = tokens[k].text;
    if (tokens[k].digits || w == "-") break;
    if (changes_magnitude(w) || std::ranges::find(kGoing, w) != std::end(kGoing)) return true;
    // A verb of having or doing before it: a range.
    if (listed_word(w, {"has",         "have",    "had",      "having", "gets",   "get",  "got",  "experiences",
                        "experienced", "reports", "reported", "works",  "worked", "does", "did",  "takes",
                        "took",        "drinks",  "drank",    "smokes", "smoked", "uses", "used", "attends",
                        "attended",    "sees",    "saw",      "spends", "spent"}))
      return false;
  }
  return true;
}

// What a record's range counts besides the word after it: the words of an "of" phrase after that
// one ("3-4 cans of energy drink"), and the word before the range when it counts times ("binges
// four or five times a week", "drinks 3-4 cans").
void evidence_range_nouns(const std::vector<WorkToken>& tokens, std::size_t low, std::size_t high,
                          const std::string& key, AnchorSet& keys) {
  const auto add = [&](const WorkToken& token) {
    if (!token.digits && token.text != "-" && !is_stop_word(token.text)) keys.insert(key + "-" + term_stem(token.text));
  };
  if (high + 3 < tokens.size() && tokens[high + 2].text == "of")
    for (std::size_t k = high + 3; k < tokens.size() && k < high + 5; ++k) add(tokens[k]);
  const std::size_t before = tokens[low - 1].text == "between" ? low - 1 : low;
  if (before > 0) add(tokens[before - 1]);
}

// The count a word of times states ("once", "twice", "thrice").
std::optional<int> times_word(std::string_view word) {
  if (word == "once") return 1;
  if (word == "twice") return 2;
  if (word == "thrice") return 3;
  return std::nullopt;
}

// The money a sign before a figure counts ("£20 to £50" is a range of pounds).
std::optional<std::string_view> currency_before(std::string_view work, std::size_t at) {
  static constexpr std::pair<std::string_view, std::string_view> kSigns[] = {
      {"\u00a3", "pound"}, {"$", "dollar"}, {"\u20ac", "euro"}};
  for (const auto& [sign, name] : kSigns)
    if (work.substr(0, at).ends_with(sign)) return name;
  return std::nullopt;
}

// A range ("5 to 6 hours", "5-6 hours", "three or four attacks", "between 5 and 6 hours") is
// one figure: its key names both ends and what it counts, and its numbers are blanked, so a range
// is held only by the same range and a bare number never by a range's end. A change ("from 15 to
// 9") is no range.
void ranges(std::string& work, bool for_evidence, AnchorSet& keys) {
  const auto tokens = work_tokens(work);
  // "A week or two", "the next day or two": from one of the unit to that many.
  for (std::size_t i = 1; i + 2 < tokens.size(); ++i) {
    const std::string& unit = tokens[i].text;
    const std::string& before = tokens[i - 1].text;
    if (tokens[i + 1].text != "or" || !(before == "a" || before == "an" || before == "next" || before == "the"))
      continue;
    if (unit != "day" && unit != "week" && unit != "month" && unit != "hour" && unit != "night" && unit != "year")
      continue;
    const auto n = token_number(tokens[i + 2]);
    if (!n || tokens[i + 2].digits || *n == "1") continue;
    keys.insert("range-1-" + *n + "-" + term_stem(unit));
    for (std::size_t k = tokens[i - 1].start; k < tokens[i + 2].end; ++k) work[k] = kBlankedFigure;
  }
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    std::size_t low = i;
    std::size_t high = 0;
    const std::string& joint = tokens[i + 1].text;
    if (tokens[i].text == "between" && i + 3 < tokens.size() && tokens[i + 2].text == "and") {
      low = i + 1;
      high = i + 3;
    } else if (joint == "to" || joint == "or" || joint == "-") {
      high = i + 2;
    } else if (joint == "up" && i + 3 < tokens.size() && tokens[i + 2].text == "to" && i > 0 &&
               tokens[i - 1].text == "from") {
      high = i + 3;  // "anywhere from 10 up to 15 minutes"
    } else {
      continue;
    }
    if (low > 0 && tokens[low - 1].text == "from" && told_as_change(tokens, low - 1)) continue;
    const auto score = out_of(work, tokens, high);
    // "at ten to seven", "by quarter to six" tell a clock; "at six to seven out of ten" a score.
    if (joint == "to" && low > 0 && !score &&
        (tokens[low - 1].text == "at" || tokens[low - 1].text == "by" || tokens[low - 1].text == "until" ||
         tokens[low - 1].text == "till" || tokens[low - 1].text == "around" || tokens[low - 1].text == "about" ||
         tokens[low - 1].text == "before" || tokens[low - 1].text == "after"))
      continue;
    // "Once or twice" is "1-2 times".
    if (const auto times_a = times_word(tokens[low].text), times_b = times_word(tokens[high].text);
        times_a && times_b && *times_a < *times_b) {
      keys.insert("range-" + std::to_string(*times_a) + "-" + std::to_string(*times_b) + "-" + term_stem("times"));
      for (std::size_t k = tokens[low].start; k < tokens[high].end; ++k) work[k] = kBlankedFigure;
      i = high;
      continue;
    }
    const auto a = token_number(tokens[low]);
    const auto b = token_number(tokens[high]);
    if (!a || !b || *a == *b) continue;
    // "5-6" but not "a-6" or "5 - 6" read as a sum; spelled ends only with "to" or "or".
    if (joint == "-" && !(tokens[low].digits && tokens[high].digits)) continue;
    std::string key = "range-" + *a + "-" + *b;
    // A score's range names what it is out of, however written ("4-5/10", "4 to 5 out of 10").
    std::size_t last = high;
    if (score) {
      key += "/" + score->first;
      last = score->second;
    } else if (const auto money = currency_before(work, tokens[low].start)) {
      key += "-" + term_stem(*money);
    } else if (high + 1 < tokens.size() && !tokens[high + 1].digits && tokens[high + 1].text != "-") {
      if (for_evidence && low > 0) evidence_range_nouns(tokens, low, high, key, keys);
      const auto unit = time_unit_name(tokens[high + 1].text);
      key += "-" + term_stem(unit ? *unit : std::string_view(tokens[high + 1].text));
    }
    keys.insert(key);
    // "2-3 times a night", "two or three times each night": how often, beside the range.
    if (const std::size_t per = high + 2;
        per + 1 < tokens.size() && !score &&
        (tokens[per].text == "a" || tokens[per].text == "an" || tokens[per].text == "each" ||
         tokens[per].text == "per" || tokens[per].text == "every"))
      for (const std::string_view period : {"day", "night", "week", "month", "year", "morning", "evening"})
        if (tokens[per + 1].text == period) keys.insert("freq-1-" + std::string(period));
    const std::size_t first = low > 0 && tokens[low - 1].text == "from" ? low - 1 : low;
    for (std::size_t k = tokens[first].start; k < tokens[last].end; ++k) work[k] = kBlankedFigure;
    i = last;
  }
}

// A note's "2/52" and "3/7" were read as weeks and days before. `written_on`, for a record of known
// date, also reads each as a day and month.
void ratios(const std::string& work, AnchorSet& keys, std::optional<std::chrono::year_month_day> written_on,
            DateOrder order) {
  for (const auto& match : anchor_patterns().ratio.all(work)) {
    if (written_on) short_date(work, match, order, *written_on, keys);
    const std::string a = canonical_number(group_text(work, match, 1));
    const std::string b = canonical_number(group_text(work, match, 2));
    keys.insert("ratio-" + a + "/" + b);
  }
  // "4 out of 10" is the score "4/10".
  const auto tokens = work_tokens(work);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    if (const auto score = token_number(tokens[i])) {
      if (const auto of = out_of(work, tokens, i)) keys.insert("ratio-" + *score + "/" + of->first);
    }
}

std::optional<std::chrono::year_month_day> date_of(std::optional<std::string_view> text) {
  return text ? iso_date(*text) : std::nullopt;
}

}  // namespace

std::optional<std::string> first_iso_date(std::string_view text) {
  const std::string valid = valid_utf8_text(text);
  auto matches = anchor_patterns().date.all(valid);
  if (matches.empty()) return std::nullopt;
  return std::string(group_text(valid, matches.front(), 0));
}

namespace {

// A dose in the base unit of its quantity, so one amount is one key however it is written
// ("1 g", "1000 mg"; "0.25 mg", "250 mcg"; "2 kg", "2000 g"; "2 l", "2000 ml"; "5 km", "5000 metres").
AnchorSet in_base_units(AnchorSet keys) {
  static constexpr std::tuple<std::string_view, std::string_view, double> kUnits[] = {
      {"mcg", "mg", 0.001},
      {"mg", "mg", 1},
      {"g", "mg", 1000},
      {"kg", "mg", 1e6},
      {"ml", "ml", 1},
      {"l", "ml", 1000},
      {"km", "m", 1000},
      {"kilometres", "m", 1000},
      {"kilometers", "m", 1000},
      {"metres", "m", 1},
      {"meters", "m", 1},
      // A British pint, and a stone of 14 pounds.
      {"pint", "ml", 568.261},
      {"stone", "mg", 6350293.18},
      {"lb", "mg", 453592.37}};
  AnchorSet out;
  for (const auto& stored : keys) {
    std::string key = stored;
    // A weight in kilograms counts the same mass as one in grams.
    if (key.starts_with("count-") && key.ends_with("-kg")) key = "dose-" + key.substr(6, key.size() - 9) + "kg";
    if (!key.starts_with("dose-")) {
      out.insert(std::move(key));
      continue;
    }
    const std::string_view figure = std::string_view(key).substr(5);
    const auto digits_end = figure.find_first_not_of("0123456789.");
    const std::string_view amount = figure.substr(0, digits_end);
    const std::string_view unit = digits_end == std::string_view::npos ? std::string_view() : figure.substr(digits_end);
    double value = 0;
    const auto read = std::from_chars(amount.data(), amount.data() + amount.size(), value);
    bool converted = false;
    if (read.ec == std::errc() && read.ptr == amount.data() + amount.size())
      for (const auto& [from, base, factor] : kUnits)
        if (unit == from) {
          char buffer[64];
          const auto written =
              std::to_chars(buffer, buffer + sizeof buffer, value * factor, std::chars_format::fixed, 4);
          out.insert("dose-" + canonical_number(std::string_view(buffer, written.ptr)) + std::string(base));
          converted = true;
          break;
        }
    if (!converted) out.insert(std::move(key));
  }
  return out;
}

// The part of the day a text puts something in is a figure like any other ("each morning" is not
// "in the evening"); in evidence a clock time also says its part of the day.
void times_of_day(std::string_view folded, bool for_evidence, AnchorSet& keys) {
  static constexpr std::pair<std::string_view, std::string_view> kParts[] = {
      {"morning", "morning"},      {"mornings", "morning"}, {"afternoon", "afternoon"},
      {"afternoons", "afternoon"}, {"evening", "evening"},  {"evenings", "evening"}};
  // An answer states a part of the day when it says when ("every evening", "in the morning"), not
  // when the word names a thing ("an evening routine"); a record holds it by any mention.
  static constexpr std::string_view kWhen[] = {"each", "every", "this", "that", "most", "per", "one", "some", "on"};
  std::string word;
  std::string last;
  std::string before_last;
  const auto flush = [&] {
    if (word.empty()) return;
    const bool when = std::ranges::find(kWhen, last) != std::end(kWhen) ||
                      (last == "the" && (before_last == "in" || before_last == "during" || before_last == "on"));
    for (const auto& [form, part] : kParts)
      if (word == form && (for_evidence || when)) keys.insert("tod-" + std::string(part));
    before_last = std::move(last);
    last = std::move(word);
    word.clear();
  };
  for (const char c : folded) {
    if (c >= 'a' && c <= 'z') {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  // In evidence, the part of the day of each clock time that can only be read one way ("06:00" in
  // a sleep window of "23:30–06:00" is the morning, "between 2 pm and 4 pm" the afternoon); "9:30",
  // read either side of noon, holds none.
  if (!for_evidence) return;
  std::vector<std::string> parts;
  for (auto it = keys.lower_bound("time-"); it != keys.end() && it->starts_with("time-"); ++it) {
    const int hour = std::atoi(it->c_str() + 5);
    char other[16];
    std::snprintf(other, sizeof other, "time-%02d%s", (hour + 12) % 24, it->c_str() + 7);
    if (keys.contains(other)) continue;
    if (hour >= 4 && hour < 12) parts.push_back("tod-morning");
    if (hour >= 12 && hour < 18) parts.push_back("tod-afternoon");
    if (hour >= 17 && hour < 23) parts.push_back("tod-evening");
  }
  keys.insert(parts.begin(), parts.end());
}

// A weekday a record names is the last such day on or before the record's date ("on Tuesday" in a
// note of Saturday 10 January is Tuesday 6 January), or that day of the week the record says it is
// in ("this week", "next week"), so a claim may give that day's date.
void weekday_dates(std::optional<std::chrono::year_month_day> written_on, std::string_view plain, AnchorSet& keys) {
  if (!written_on || !written_on->ok()) return;
  const auto tells = [&](std::string_view which) {
    return plain.find(std::string(which) + " week") != std::string_view::npos ||
           plain.find(std::string(which) + " wk") != std::string_view::npos;
  };
  const int weeks_ahead = tells("next") ? 1 : tells("this") ? 0 : -1;
  const std::chrono::sys_days record{*written_on};
  const unsigned from_monday = std::chrono::weekday{record}.iso_encoding() - 1;
  std::vector<std::string> dates;
  const auto add_day = [&](std::chrono::sys_days on) {
    const std::chrono::year_month_day day{on};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    dates.push_back("date-" + std::string(buffer));
    dates.push_back("date-" + std::string(buffer + 5));
  };
  for (unsigned d = 0; d < 7; ++d) {  // 0 is Monday
    if (!keys.contains("wd-" + std::string(weekday_name(d)))) continue;
    add_day(record - std::chrono::days{(from_monday + 7 - d) % 7});
    if (weeks_ahead >= 0) add_day(record - std::chrono::days{from_monday} + std::chrono::days{d + 7 * weeks_ahead});
  }
  keys.insert(dates.begin(), dates.end());
}

// The word that ends just before `end` (spaces skipped), or nothing.
std::string_view word_before(std::string_view text, std::size_t end) {
  while (end > 0 && text[end - 1] == ' ') --end;
  std::size_t start = end;
  while (start > 0 && ascii_letter(text[start - 1])) --start;
  return text.substr(start, end - start);
}

// A note's shorthand in the words it stands for, read the same on either side: "1,800" is 1800,
// "x3" and "3x" are three times, "/day" and "/wk" are a day and a week, "mother (72)" is her mother
// aged 72, "6/52" six weeks, "x 1/52" for a week, "this am" this morning, "1 st" a stone, "s117"
// section 117, "Thurs" Thursday.
std::string note_shorthand(std::string_view in) {
  static constexpr std::pair<std::string_view, std::string_view> kPer[] = {
      {"day", "day"},   {"d", "day"},     {"night", "night"}, {"nt", "night"}, {"wk", "week"},
      {"week", "week"}, {"mth", "month"}, {"month", "month"}, {"yr", "year"},  {"year", "year"}};
  // "2/52" is two weeks and "3/7" three days; "3/12" is three months only where a date cannot be
  // meant.
  static constexpr std::pair<std::string_view, std::string_view> kSpans[] = {
      {"/52", " weeks"}, {"/7", " days"}, {"/12 ago", " months ago"}};
  std::string out;
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < in.size();) {
    const bool starts_figure =
        digit_at(in, i) && (i == 0 || (!digit_at(in, i - 1) && in[i - 1] != ',' && in[i - 1] != '.'));
    if (starts_figure) {
      std::size_t j = i;
      while (digit_at(in, j)) ++j;
      std::string digits(in.substr(i, j - i));
      // Thousands written with commas.
      if (digits.size() <= 3)
        while (j + 3 < in.size() && in[j] == ',' && digit_at(in, j + 1) && digit_at(in, j + 2) && digit_at(in, j + 3) &&
               !digit_at(in, j + 4)) {
          digits += in.substr(j + 1, 3);
          j += 4;
        }
      out += digits;
      // "3x", "1-2x/day": times.
      if (j < in.size() && in[j] == 'x' && !letter_at(in, j + 1) && !digit_at(in, j + 1)) {
        out += " times";
        j += 1;
      }
      for (const auto& [shorthand, words] : kSpans) {
        const std::size_t after = j + shorthand.size();
        const unsigned most = shorthand.starts_with("/52") ? 52 : shorthand.starts_with("/7") ? 7 : 12;
        if (in.substr(j).starts_with(shorthand) && !letter_at(in, after) && !digit_at(in, after) &&
            !(after < in.size() && in[after] == '/') && ascii_u32(digits).value_or(most) < most && digits != "0") {
          out += words;
          j = after;
          break;
        }
      }
      // "1 st" is a stone.
      if (in.substr(j).starts_with(" st") && !letter_at(in, j + 3)) {
        out += " stone";
        j += 3;
      }
      i = j;
      continue;
    }
    // "s117": a section of the act.
    if (in[i] == 's' && (i == 0 || !ascii_letter(in[i - 1])) && digit_at(in, i + 1)) {
      out += "section ";
      ++i;
      continue;
    }
    // "Thurs", "Fri": the weekday (every name of one is longer than its short forms).
    if (ascii_letter(in[i]) && (i == 0 || !ascii_letter(in[i - 1]))) {
      std::size_t j = i;
      while (letter_at(in, j)) ++j;
      const std::string_view word = in.substr(i, j - i);
      if (const auto day = word.size() <= 5 ? weekday_of(word, false) : std::nullopt; day && !digit_at(in, j)) {
        out += weekday_name(*day);
        i = j;
        continue;
      }
    }
    // "x3", "x 4": that many times.
    if (in[i] == 'x' && (i == 0 || (!ascii_letter(in[i - 1]) && !digit_at(in, i - 1))) && !letter_at(in, i + 1)) {
      const std::size_t from = in.substr(i + 1).starts_with(" ") ? i + 2 : i + 1;
      if (digit_at(in, from)) {
        std::size_t j = from;
        while (digit_at(in, j)) ++j;
        // "x 1/52": for a week.
        if (j < in.size() && in[j] == '/') {
          out += "for ";
          i = from;
          continue;
        }
        if (!letter_at(in, j) && !(j < in.size() && in[j] == '.' && digit_at(in, j + 1))) {
          out += std::string(in.substr(from, j - from)) + " times";
          i = j;
          continue;
        }
      }
    }
    // "h/day", "4/wk": per period.
    if (in[i] == '/' && i > 0 && (ascii_letter(in[i - 1]) || digit_at(in, i - 1))) {
      bool done = false;
      for (const auto& [shorthand, period] : kPer)
        if (in.substr(i + 1).starts_with(shorthand) && !letter_at(in, i + 1 + shorthand.size()) &&
            !digit_at(in, i + 1 + shorthand.size())) {
          out += " a " + std::string(period);
          i += 1 + shorthand.size();
          done = true;
          break;
        }
      if (done) continue;
    }
    // "this am", "Mon pm": the morning, the afternoon.
    if ((in.substr(i).starts_with("am") || in.substr(i).starts_with("pm")) && (i == 0 || !ascii_letter(in[i - 1])) &&
        !letter_at(in, i + 2)) {
      const std::string_view day = word_before(in, i);
      static constexpr std::string_view kDays[] = {"this", "yesterday", "tomorrow", "each", "every"};
      if (!day.empty() && i > 0 && in[i - 1] == ' ' &&
          (std::ranges::find(kDays, day) != std::end(kDays) || weekday_of(day, true))) {
        out += in[i] == 'a' ? "morning" : "afternoon";
        i += 2;
        continue;
      }
    }
    // "mother (72)": the person's age.
    if (in[i] == '(' && digit_at(in, i + 1) && names_other_person(word_before(in, i))) {
      std::size_t j = i + 1;
      while (digit_at(in, j)) ++j;
      if (j < in.size() && in[j] == ')' && j - i <= 4) {
        out += "aged " + std::string(in.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

// "All but two of the six sessions" is four of them.
std::string all_but(std::string text) {
  const auto number_at = [&](std::size_t at, std::size_t& end) -> std::optional<std::uint32_t> {
    end = at;
    while (end < text.size() && ascii_letter(text[end])) ++end;
    if (end > at) return number_word(std::string_view(text).substr(at, end - at));
    while (digit_at(text, end)) ++end;
    return end > at ? ascii_u32(std::string_view(text).substr(at, end - at)) : std::nullopt;
  };
  for (std::size_t at = text.find("all but "); at != std::string::npos; at = text.find("all but ", at + 1)) {
    std::size_t end = 0;
    const auto missing = number_at(at + 8, end);
    if (!missing || !std::string_view(text).substr(end).starts_with(" of ")) continue;
    std::size_t from = end + 4;
    for (const std::string_view whose : {"the ", "her ", "his ", "their "})
      if (std::string_view(text).substr(from).starts_with(whose)) from += whose.size();
    std::size_t whole_end = 0;
    const auto whole = number_at(from, whole_end);
    if (!whole || *whole <= *missing) continue;
    text.replace(at, end - at, std::to_string(*whole - *missing));
  }
  return text;
}

// The factor a word of change multiplies by ("doubled" is 2, "halved" 0.5).
std::optional<std::string_view> change_factor(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kFactors[] = {
      {"doubled", "2"},  {"doubling", "2"},   {"tripled", "3"},  {"trebled", "3"},
      {"tripling", "3"}, {"quadrupled", "4"}, {"halved", "0.5"}, {"halving", "0.5"}};
  for (const auto& [form, factor] : kFactors)
    if (form == word) return factor;
  return std::nullopt;
}

// "Was doubled", "halved": the factor a change is told by, a figure like any other.
void change_factors(std::string_view work, AnchorSet& keys) {
  // Most texts tell none: look for their stems before reading words.
  if (std::ranges::none_of(std::initializer_list<std::string_view>{"doubl", "tripl", "trebl", "quadrupl", "halv"},
                           [&](std::string_view stem) { return work.find(stem) != std::string_view::npos; }))
    return;
  for (const auto& token : work_tokens(std::string(work)))
    if (const auto factor = change_factor(token.text)) keys.insert("factor-" + std::string(*factor));
}

// The anchors of a text already folded and in lower case.
AnchorSet folded_anchors(const std::string& folded, bool for_evidence, std::optional<std::string_view> written_on,
                         DateReading reading) {
  AnchorSet keys;
  const std::string plain = all_but(note_shorthand(folded));
  std::string work = plain;
  clock_times(work, for_evidence, keys);
  doses(work, keys);
  iso_dates(work, keys);
  // A record's slashed date is read near its own date.
  const auto own_date = date_of(written_on);
  if (for_evidence && own_date) reading.near = std::span(&*own_date, 1);
  slashed_dates(work, for_evidence, reading, keys);
  named_numbers(work, keys);
  ranges(work, for_evidence, keys);
  list_ordinals(work);
  ratios(work, keys, for_evidence ? own_date : std::nullopt, reading.order);
  word_figures(work, for_evidence, date_of(written_on), keys);
  times_of_day(plain, for_evidence, keys);
  change_factors(plain, keys);
  if (for_evidence) weekday_dates(date_of(written_on), plain, keys);
  return in_base_units(std::move(keys));
}

}  // namespace

DateOrder date_order_of_locale(std::string_view tag) {
  // The territories whose own date format puts the month first.
  for (const std::string_view territory : {"-US", "-PH", "-FM", "-MH", "-PW"})
    if (tag.ends_with(territory)) return DateOrder::MonthFirst;
  return DateOrder::DayFirst;
}

AnchorSet anchors(std::string_view text, bool for_evidence, std::optional<std::string_view> written_on,
                  DateReading reading) {
  // Read as a reader sees it: "⁹", "９", "ni\u00ADne" and "nіne" (a Cyrillic і) all state nine.
  return folded_anchors(to_lower(fold_text(text)), for_evidence, written_on, reading);
}

namespace {

// True when every key is in `held`, a figure with two readings by either, and a relative day by
// the day it names from one of `dates`.
bool keys_held(const AnchorSet& wanted, const AnchorSet& held, std::span<const std::chrono::year_month_day> dates) {
  for (const auto& key : wanted) {
    if (held.contains(key)) continue;
    // A figure with two readings ("10/01/2026", "biweekly") is held by either.
    if (key.starts_with("alt-")) {
      const std::string_view readings = std::string_view(key).substr(4);
      const auto bar = readings.find('|');
      if (held.contains(std::string(readings.substr(0, bar))) || held.contains(std::string(readings.substr(bar + 1))))
        continue;
      return false;
    }
    // "In her late eighties" is held by an age, of the same person, within it.
    if (key.starts_with("decade-")) {
      unsigned from = 0;
      unsigned to = 0;
      char who[64] = "";
      if (std::sscanf(key.c_str(), "decade-%u-%u%63s", &from, &to, who) < 2) return false;
      bool within = false;
      for (unsigned age = from; age <= to && !within; ++age) {
        const std::string years = std::to_string(age);
        within = held.contains("age-" + years + who) || (who[0] == '\0' && held.contains("num-" + years));
      }
      if (within) continue;
      return false;
    }
    // "last Tuesday" is held by the Tuesday before a record's date, when a record states it.
    bool resolved = false;
    if (key.starts_with("rel-"))
      for (const auto& date : dates)
        if (auto day = resolve_relative(key, date); day && held.contains(*day)) resolved = true;
    if (!resolved) return false;
  }
  return true;
}

// Lower-case letter words of three letters or more that are no function words: what a clause
// says happened, beside its figures.
// With `only`, just the words whose stems it holds: a record is read for the prose's words alone,
// a cheap test of the first letters passing over the rest.
// Calls `take` with each run of three or more lower-case letters of folded text.
template <class Take>
void each_letter_word(std::string_view folded, Take take) {
  std::string word;
  const auto flush = [&] {
    if (word.size() >= 3) take(word);
    word.clear();
  };
  for (const char c : folded) {
    if (c >= 'a' && c <= 'z') {
      word += c;
    } else {
      flush();
    }
  }
  flush();
}

std::vector<std::string> content_words(std::string_view folded, const std::set<std::string>* only = nullptr) {
  std::set<std::string, std::less<>> starts;
  if (only)
    for (const auto& stem : *only) starts.insert(stem.substr(0, 3));
  std::vector<std::string> out;
  each_letter_word(folded, [&](const std::string& word) {
    if ((only && !starts.contains(std::string_view(word).substr(0, 3))) || is_stop_word(word)) return;
    std::string stem = term_stem(word);
    if (!only || only->contains(stem)) out.push_back(std::move(stem));
  });
  return out;
}

std::vector<std::string> text_content_words(std::string_view text) { return content_words(to_lower(fold_text(text))); }

// The pieces of prose a figure is bound in: sentences and clauses, cut at a full stop, "!", "?",
// ";", a line feed or a comma before a word.
std::vector<std::string_view> clauses_of(std::string_view prose) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= prose.size(); ++i) {
    bool end = i == prose.size();
    if (!end) {
      const char c = prose[i];
      const bool spaced = i + 1 == prose.size() || prose[i + 1] == ' ';
      // A comma before a number goes on with its figure ("January 10, 2026").
      const bool comma = c == ',' && i + 2 < prose.size() && prose[i + 1] == ' ' &&
                         !std::isdigit(static_cast<unsigned char>(prose[i + 2]));
      end = c == ';' || c == '\n' || c == '!' || c == '?' || comma || (c == '.' && spaced);
    }
    if (!end) continue;
    if (i > start) out.push_back(prose.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Whether a figure starts the text: a digit or a number word.
bool figure_first(std::string_view text) {
  if (text.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) return true;
  const auto end = text.find_first_of(" ,.;");
  return number_word(to_lower(text.substr(0, end))).has_value();
}

// Whether a year starts the text ("2026"), as after the comma of "January 10, 2026".
bool year_first(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  return digits == 4 && (digits == text.size() || !std::isalpha(static_cast<unsigned char>(text[digits])));
}

// A clause split where it joins two statements ("slept 6 hours and drank 4 units"), where a
// change goes from one record's figure to another's ("fell from 19 on 15 November to 11 on 10
// January"), or between the items of a list of figures ("18 on 1 October, 13 on 29 October").
std::vector<std::string_view> joined_parts(std::string_view clause) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < clause.size(); ++i)
    for (const std::string_view joint : {" and ", " but ", " then ", " while ", " to ", ", "}) {
      if (!clause.substr(i).starts_with(joint)) continue;
      const std::string_view rest = clause.substr(i + joint.size());
      // "to" and a comma join only figures, and a comma before a year is part of a date.
      if ((joint == " to " || joint == ", ") && !figure_first(rest)) continue;
      if (joint == ", " && year_first(rest)) continue;
      out.push_back(clause.substr(start, i - start));
      start = i + joint.size();
      i = start;
    }
  out.push_back(clause.substr(start));
  return out;
}

bool is_day_key(const std::string& key) { return key.starts_with("date-") || key.starts_with("wd-"); }

// Whether the text dates its telling, not its event: a word of who said or wrote it, or of the
// session, next but one to a month or a weekday among the words that are no function words ("the
// note of 3 February records", "on 7 October Robin said", "at her appointment on Tuesday"). Such
// a day is the record's own.
bool dates_the_telling(std::string_view text) {
  static constexpr std::string_view kWeekdays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};
  std::vector<std::string> words;
  each_letter_word(to_lower(fold_text(text)), [&](const std::string& word) {
    if (!is_stop_word(word)) words.push_back(word);
  });
  std::vector<std::size_t> days;
  std::vector<std::size_t> tellings;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (month_number(words[i]) || std::ranges::find(kWeekdays, words[i]) != std::end(kWeekdays)) days.push_back(i);
    if (telling_word(words[i])) tellings.push_back(i);
  }
  return std::ranges::any_of(days, [&](std::size_t d) {
    return std::ranges::any_of(tellings, [&](std::size_t t) { return (d > t ? d - t : t - d) <= 2; });
  });
}

// True when the record tells the clause's event in a sentence that gives it a day, and that
// sentence does not hold the clause's day: the record's own date, or a day it gives another
// event, is then not the day of this one ("had a panic attack on Monday" in a note of Saturday
// does not hold "a panic attack on Saturday").
bool day_told_elsewhere(const AnchorSet& keys, const std::vector<std::string>& told, const CitedText& record,
                        std::span<const std::chrono::year_month_day> own, DateOrder order, bool telling) {
  AnchorSet days;
  for (const auto& key : keys)
    if (is_day_key(key)) days.insert(key);
  if (days.empty() || told.empty()) return false;
  // A clause that dates its telling is held by the record's own date, whatever day it gives the event.
  if (telling && record.written_on &&
      keys_held(days, anchors(*record.written_on, true, record.written_on, {order, {}}), own))
    return false;
  bool told_with_day = false;
  for (const auto sentence : clauses_of(record.text)) {
    const AnchorSet held = anchors(sentence, true, record.written_on, {order, {}});
    if (!std::ranges::any_of(held, is_day_key) &&
        !std::ranges::any_of(held, [](const std::string& k) { return k.starts_with("rel-"); }))
      continue;
    const auto words = text_content_words(sentence);
    if (!std::ranges::all_of(told, [&](const std::string& w) { return std::ranges::find(words, w) != words.end(); }))
      continue;
    if (keys_held(days, held, own)) return false;
    told_with_day = true;
  }
  return told_with_day;
}

// A count of the cited records themselves ("came up in the two sessions in January", "at all
// three appointments") is held by as many cited records, of the month the prose names if it names
// one. The counts so held.
AnchorSet counted_records(std::string_view prose, const AnchorSet& wanted, std::span<const CitedText> evidence) {
  // The months the prose names, as a month is written: with its capital ("in June", not "may").
  std::set<unsigned> months;
  for (std::size_t i = 0; i < prose.size();) {
    std::size_t end = i;
    while (end < prose.size() && std::isalpha(static_cast<unsigned char>(prose[end]))) ++end;
    if (end == i) {
      ++i;
      continue;
    }
    if (std::isupper(static_cast<unsigned char>(prose[i])))
      if (const auto month = month_number(to_lower(prose.substr(i, end - i)))) months.insert(*month);
    i = end;
  }
  AnchorSet out;
  for (const auto& key : wanted) {
    if (!key.starts_with("count-")) continue;
    const auto dash = key.find('-', 6);
    if (dash == std::string::npos) continue;
    const std::string_view what = std::string_view(key).substr(dash + 1);
    if (what != term_stem("session") && what != term_stem("note") && what != term_stem("record")) continue;
    const auto n = ascii_u32(std::string_view(key).substr(6, dash - 6));
    std::size_t records = 0;
    for (const auto& cited : evidence) {
      const auto date = date_of(cited.written_on);
      if (months.empty() || (date && months.contains(static_cast<unsigned>(date->month())))) ++records;
    }
    if (n && *n == records) out.insert(key);
  }
  return out;
}

// The changes a folded text tells "from" one figure "to" another ("fell from 30 to 21", "from 19
// points to 12"), each as its two figures in the order told.
std::vector<std::pair<std::string, std::string>> told_changes(const std::string& folded) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto tokens = work_tokens(folded);
  for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
    if (tokens[i].text != "from") continue;
    const auto a = token_number(tokens[i + 1]);
    std::size_t to = i + 2;
    if (to < tokens.size() && !tokens[to].digits && tokens[to].text != "to") ++to;  // "from 19 points to 12"
    if (!a || to + 1 >= tokens.size() || tokens[to].text != "to") continue;
    if (const auto b = token_number(tokens[to + 1]); b && *a != *b) out.emplace_back(*a, *b);
  }
  return out;
}

// A figure a key states: its amount and what it counts ("dose-440ml" is 440 of "ml", "num-17" is
// 17 of nothing, "count-7-point" 7 of "point", "freq-2-day" 2 of "day").
struct KeyFigure {
  std::string kind;
  double value = 0;
  std::string unit;
};

std::optional<KeyFigure> key_figure(std::string_view key) {
  // "From 9 to 15" is read as a clock's too; its "9" is a number all the same.
  if (key.starts_with("dial-") && key.ends_with(":00")) {
    const auto hour = ascii_u32(key.substr(5, key.size() - 8));
    if (!hour) return std::nullopt;
    return KeyFigure{"num", static_cast<double>(*hour), {}};
  }
  const auto dash = key.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  KeyFigure f{std::string(key.substr(0, dash))};
  if (f.kind != "dose" && f.kind != "num" && f.kind != "count" && f.kind != "freq" && f.kind != "chg" &&
      f.kind != "dur")
    return std::nullopt;
  std::string_view rest = key.substr(dash + 1);
  const auto end = rest.find_first_not_of("0123456789.");
  const std::string_view amount = rest.substr(0, end);
  const auto read = std::from_chars(amount.data(), amount.data() + amount.size(), f.value);
  if (amount.empty() || read.ec != std::errc() || read.ptr != amount.data() + amount.size()) return std::nullopt;
  rest.remove_prefix(amount.size());
  if (f.kind != "dose" && f.kind != "dur" && !rest.empty()) {
    if (rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
  }
  if ((f.kind == "num" || f.kind == "chg") != rest.empty()) return std::nullopt;
  f.unit = std::string(rest);
  return f;
}

// Whether `stated` is `worked_out` as written: the same, or rounded to the figures `stated` is
// written with ("1.3 litres" for 1320 ml) and within a twentieth of it.
bool states_amount(double stated, double worked_out) {
  if (std::abs(stated - worked_out) < 1e-9) return true;
  if (stated <= 0 || worked_out <= 0 || std::abs(stated - worked_out) > worked_out / 20) return false;
  // The place of the last figure `stated` is written to: 1300 to the hundreds, 2.5 to the tenths.
  double place = 1;
  while (place < 1e9 && std::abs(std::fmod(stated, place * 10)) < 1e-9) place *= 10;
  while (place > 1e-6 && std::abs(stated - std::round(stated / place) * place) > 1e-9) place /= 10;
  return std::abs(std::round(worked_out / place) * place - stated) < 1e-9;
}

// Whether the folded text holds `phrase` as whole words.
bool holds_phrase_words(std::string_view folded, std::string_view phrase) {
  for (std::size_t at = folded.find(phrase); at != std::string_view::npos; at = folded.find(phrase, at + 1)) {
    const std::size_t end = at + phrase.size();
    if ((at == 0 || !std::isalpha(static_cast<unsigned char>(folded[at - 1]))) &&
        (end == folded.size() || !std::isalpha(static_cast<unsigned char>(folded[end]))))
      return true;
  }
  return false;
}

// Whether the folded text tells a change of `value`: after "by" ("went down by 7 points") or after
// a verb that changes an amount ("dropped 7 points").
bool told_by(std::string_view folded, double value) {
  for (std::size_t at = folded.find(' '); at != std::string_view::npos; at = folded.find(' ', at + 1)) {
    std::size_t word_start = at;
    while (word_start > 0 && std::isalpha(static_cast<unsigned char>(folded[word_start - 1]))) --word_start;
    const std::string_view before = folded.substr(word_start, at - word_start);
    if (before != "by" && !changes_magnitude(before)) continue;
    const std::size_t from = at + 1;
    std::size_t end = from;
    while (end < folded.size() && (std::isalnum(static_cast<unsigned char>(folded[end])) || folded[end] == '.')) ++end;
    std::string_view word = folded.substr(from, end - from);
    if (word.ends_with('.')) word.remove_suffix(1);
    double read = 0;
    if (const auto spelled = number_word(word)) {
      read = *spelled;
    } else if (const auto parsed = std::from_chars(word.data(), word.data() + word.size(), read);
               word.empty() || parsed.ec != std::errc() || parsed.ptr != word.data() + word.size()) {
      continue;
    }
    if (std::abs(read - value) < 1e-9) return true;
  }
  return false;
}

// "Her son is three years older than her daughter": the people compared, as the stems age keys
// name them by ("son", "daughter"; empty for the client), and whether the first is the older.
struct Compared {
  std::string first;
  std::string second;
  bool older = true;
};
std::optional<Compared> compared_people(const std::string& folded) {
  const auto tokens = work_tokens(folded);
  for (std::size_t i = 1; i + 2 < tokens.size(); ++i) {
    if ((tokens[i].text != "older" && tokens[i].text != "younger") || tokens[i + 1].text != "than") continue;
    std::size_t k = i + 2;
    while (k < tokens.size() && (tokens[k].text == "her" || tokens[k].text == "his" || tokens[k].text == "their")) ++k;
    if (k >= tokens.size()) return std::nullopt;
    // The subject: the word before "is" or "was", back from the comparison.
    std::size_t verb = i;
    while (verb > 0 && tokens[verb].text != "is" && tokens[verb].text != "was") --verb;
    if (verb == 0) return std::nullopt;
    const auto person = [](const std::string& w) { return names_other_person(w) ? term_stem(w) : std::string(); };
    return Compared{person(tokens[verb - 1].text), person(tokens[k].text), tokens[i].text == "older"};
  }
  return std::nullopt;
}

// The age the records give someone named by `who` (a stem; empty for the client).
std::optional<double> age_held(const AnchorSet& held, const std::string& who) {
  const std::string tail = who.empty() ? std::string() : "-of-" + who;
  for (const auto& k : held) {
    if (!k.starts_with("age-") || !k.ends_with(tail)) continue;
    const std::string_view years = std::string_view(k).substr(4, k.size() - 4 - tail.size());
    if (years.find('-') != std::string_view::npos) continue;
    double value = 0;
    if (std::from_chars(years.data(), years.data() + years.size(), value).ec == std::errc()) return value;
  }
  return std::nullopt;
}

// What a figure is of the records' figures of its measure, as an average: the mean of two or more
// ("averaged five hours' sleep a night" of 5, 4 and 6 hours), or a week's amount a day ("an average
// of five hours a day" of 35 hours a week).
struct Averaged {
  bool of_several = false;  // the records give two or more figures of the measure
  bool mean = false;
  bool per_day = false;
};
Averaged averaged_from(const KeyFigure& f, const std::vector<KeyFigure>& recorded, const AnchorSet& held) {
  Averaged out;
  double sum = 0;
  std::size_t n = 0;
  for (const auto& g : recorded)
    if (g.kind == f.kind && g.unit == f.unit) {
      sum += g.value;
      ++n;
      out.per_day = out.per_day || (held.contains("freq-1-week") && states_amount(f.value, g.value / 7));
    }
  out.of_several = n >= 2;
  out.mean = out.of_several && states_amount(f.value, sum / static_cast<double>(n));
  return out;
}

bool averaged_measure(const KeyFigure& f) { return f.kind == "dur" || f.kind == "dose" || f.kind == "count"; }

// Whether the prose tells an average ("averaged eight hours", "an average of 5 hours") that the
// records' figures of its measure do not give: a figure told as an average is held only as one,
// not by one of the figures it averages.
bool average_misstated(const std::string& folded, const AnchorSet& held) {
  std::optional<std::vector<KeyFigure>> recorded;
  for (const std::string_view word : {"averaged ", "averaging ", "an average of ", "on average ", "a mean of "}) {
    const auto at = folded.find(word);
    if (at == std::string::npos) continue;
    if (!recorded) {
      recorded.emplace();
      for (const auto& key : held)
        if (auto f = key_figure(key)) recorded->push_back(std::move(*f));
    }
    std::string_view told = std::string_view(folded).substr(at + word.size(), 48);
    told = told.substr(0, std::min(told.size(), told.find_first_of(",;.")));
    for (const auto& key : anchors(told, false)) {
      const auto f = key_figure(key);
      if (!f || !averaged_measure(*f)) continue;
      const Averaged a = averaged_from(*f, *recorded, held);
      if (a.of_several && !a.per_day && !a.mean) return true;
    }
  }
  return false;
}

// The words of a prose that say how its figures are worked out: a total, a rough amount, an
// average, a change, or what is left or was missed (the prose's words or a record's unit).
struct ProseCues {
  bool totalled = false;
  bool hedged = false;
  bool averaged = false;
  bool change_told = false;
  bool remainder_told = false;
};
ProseCues prose_cues(const std::string& folded, const std::vector<KeyFigure>& recorded) {
  const auto remainder_word = [](std::string_view w) {
    return w == "missed" || w == "miss" || w == "skipped" || w == "remaining" || w == "remain" || w == "left" ||
           w == "outstanding" || w == "cancelled" || w == "canceled";
  };
  ProseCues cues;
  cues.totalled =
      std::ranges::any_of(std::initializer_list<std::string_view>{"total", "altogether", "combined", "in all"},
                          [&](std::string_view w) { return holds_phrase_words(folded, w); });
  cues.remainder_told = std::ranges::any_of(recorded, [&](const KeyFigure& f) { return remainder_word(f.unit); });
  each_letter_word(folded, [&](const std::string& w) {
    cues.hedged = cues.hedged || w == "about" || w == "roughly" || w == "approximately" || w == "around" ||
                  w == "nearly" || w == "almost" || w == "approx";
    cues.averaged = cues.averaged || w == "average" || w == "averaged" || w == "averaging" || w == "mean";
    cues.change_told =
        cues.change_told || w == "by" || w == "difference" || w == "loss" || w == "lost" || changes_magnitude(w);
    cues.remainder_told = cues.remainder_told || remainder_word(w);
  });
  return cues;
}

// How many of a run of periods a text tells of, where it says so by a word of quantity: "most
// days" and "the majority of nights" are most, "some days", "several nights" and "a few mornings"
// some ("most-day", "some-night").
std::set<std::string> quantified_periods(std::string_view folded) {
  std::vector<std::string> words;
  each_letter_word(folded, [&](const std::string& w) { words.push_back(w); });
  std::set<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string_view quantity = w == "most" || w == "majority"                ? "most"
                                      : w == "some" || w == "several" || w == "few" ? "some"
                                                                                    : "";
    if (quantity.empty()) continue;
    std::size_t k = i + 1;
    if (k < words.size() && words[k] == "the") ++k;  // "most of the days"; "of" has too few letters
    if (k >= words.size()) continue;
    for (const std::string_view period : {"day", "night", "week", "weekend", "morning", "evening"})
      if (words[k] == period || words[k] == std::string(period) + "s")
        out.insert(std::string(quantity) + "-" + std::string(period));
  }
  return out;
}

// A total over a period, of an amount the records give so many times in it ("two hours a week in
// total" of "30 min x 4/wk"): the period's key for each way it is held.
std::vector<std::string> period_total(const KeyFigure& f, const std::vector<KeyFigure>& recorded,
                                      const AnchorSet& wanted, const AnchorSet& held) {
  std::vector<std::string> out;
  for (const auto& amount : recorded)
    for (const auto& times : recorded) {
      std::string once = "freq-1-" + times.unit;
      if (amount.kind == f.kind && amount.unit == f.unit && times.kind == "freq" && times.value >= 2 &&
          wanted.contains(once) && !held.contains(once) && states_amount(f.value, times.value * amount.value))
        out.push_back(std::move(once));
    }
  return out;
}

// Whether two or three of the records' bare numbers add up to `value` ("£1,800 in total" of "rent
// arrears £1,150; council tax £430; phone £220").
bool total_of_recorded(double value, const std::vector<KeyFigure>& recorded) {
  std::vector<double> nums;
  for (const auto& f : recorded)
    if (f.kind == "num") nums.push_back(f.value);
  for (std::size_t a = 0; a < nums.size(); ++a)
    for (std::size_t b = a + 1; b < nums.size(); ++b) {
      if (std::abs(nums[a] + nums[b] - value) < 1e-9) return true;
      for (std::size_t c = b + 1; c < nums.size(); ++c)
        if (std::abs(nums[a] + nums[b] + nums[c] - value) < 1e-9) return true;
    }
  return false;
}

// Whether two figures, each the prose's held one (`given`) or the records', bear out `holds(a, b)`;
// with `one_given`, one of the two must be the prose's.
template <class Holds>
bool some_pair(const std::vector<KeyFigure>& given, const std::vector<KeyFigure>& recorded, bool one_given,
               Holds&& holds) {
  for (const auto* first : {&given, &recorded})
    for (const auto& a : *first)
      for (const auto* second : {&given, &recorded})
        for (const auto& b : *second)
          if ((!one_given || first == &given || second == &given) && holds(a, b)) return true;
  return false;
}

// A change by a factor, of two amounts of one kind the prose or the records give ("doubled" of
// 5 mg and 10 mg).
bool factor_held(double factor, const std::vector<KeyFigure>& given, const std::vector<KeyFigure>& recorded) {
  return some_pair(given, recorded, false, [&](const KeyFigure& a, const KeyFigure& b) {
    return a.kind == b.kind && a.unit == b.unit && (a.kind == "dose" || a.kind == "count" || a.kind == "num") &&
           a.value > 0 && std::abs(b.value - a.value * factor) < 1e-9;
  });
}

// The figures the prose works out from figures it states that the records hold, as a clinician
// writes them beside their sums: a total ("three 440 ml cans, roughly 1.3 litres"; "50 mg a day,
// taken as 25 mg twice daily") and a change ("went down by 7 points, from 17 to 10"). Only a figure
// no record holds is looked at, and only what those held figures give is taken.
AnchorSet computed_figures(std::string_view prose, const AnchorSet& wanted, const AnchorSet& held) {
  AnchorSet out;
  if (std::ranges::all_of(wanted, [&](const std::string& k) { return held.contains(k); })) return out;
  // The prose's held figures, with the counts it states before a noun ("three 440 ml cans").
  std::vector<KeyFigure> given;
  for (const auto& key : anchors(prose, true))
    if (held.contains(key))
      if (auto f = key_figure(key)) given.push_back(std::move(*f));
  const std::string folded = to_lower(fold_text(prose));
  // The records' figures, for a total or a change whose other figures only they state.
  std::vector<KeyFigure> recorded;
  for (const auto& key : held)
    if (auto f = key_figure(key)) recorded.push_back(std::move(*f));
  const ProseCues cues = prose_cues(folded, recorded);
  std::vector<KeyFigure> held_doses;
  if (cues.totalled)
    for (const auto& f : recorded)
      if (f.kind == "dose") held_doses.push_back(f);
  for (const auto& key : wanted) {
    if (held.contains(key)) continue;
    if (key.starts_with("factor-")) {
      if (factor_held(std::atof(key.c_str() + 7), given, recorded)) out.insert(key);
      continue;
    }
    const auto f = key_figure(key);
    if (!f) continue;
    // So many years older or younger than someone, of the two ages the records give ("her son is
    // three years older than her daughter" of 7 and 4): the one named first is the older.
    if (f->kind == "dur" && f->unit == "mo")
      if (const auto people = compared_people(folded))
        if (const auto a = age_held(held, people->first), b = age_held(held, people->second);
            a && b && std::abs((people->older ? *a - *b : *b - *a) * 12 - f->value) < 1e-9)
          out.insert(key);
    if (cues.averaged && averaged_measure(*f)) {
      const Averaged a = averaged_from(*f, recorded, held);
      if (a.mean) out.insert(key);
      if (a.per_day && wanted.contains("freq-1-day")) {
        out.insert(key);
        out.insert("freq-1-day");
      }
    }
    if (cues.totalled && (f->kind == "dose" || f->kind == "dur"))
      for (auto& once : period_total(*f, recorded, wanted, held)) {
        out.insert(key);
        out.insert(std::move(once));
      }
    if (f->kind == "dose") {
      // An amount told roughly in another unit ("about 1.7 litres" of 3 pints; "roughly six and a
      // half stone" of 41 kg): within a twentieth, as a rounded total is.
      if (cues.hedged)
        for (const auto& g : recorded)
          if (g.kind == "dose" && g.unit == f->unit && g.value > 0 && std::abs(f->value - g.value) <= g.value / 20)
            out.insert(key);
      // A change between two amounts, told as one ("a gain of 1.7 kg", "down by 5 mg").
      if (cues.change_told && some_pair(given, recorded, true, [&](const KeyFigure& a, const KeyFigure& b) {
            return a.kind == "dose" && b.kind == "dose" && a.unit == f->unit && b.unit == f->unit &&
                   states_amount(f->value, a.value - b.value);
          }))
        out.insert(key);
      // A total the prose names as one of two amounts the records hold ("a total of 75 mg a day",
      // of 25 mg in the morning and 50 mg at night).
      if (cues.totalled)
        for (const auto& a : held_doses)
          for (const auto& b : held_doses)
            if (&a < &b && a.unit == f->unit && b.unit == f->unit && states_amount(f->value, a.value + b.value)) {
              out.insert(key);
              // Amounts at times of the day make the total a day's.
              if (wanted.contains("freq-1-day") && !held.contains("freq-1-day") &&
                  std::ranges::any_of(held, [](const std::string& k) {
                    return k.starts_with("tod-") || k == "freq-1-night" || k == "freq-1-morning";
                  }))
                out.insert("freq-1-day");
            }
      for (const auto& amount : given) {
        if (amount.kind != "dose" || amount.unit != f->unit) continue;
        // So many of one amount.
        for (const auto& n : given)
          if (n.kind == "num" && n.value >= 2 && states_amount(f->value, n.value * amount.value)) out.insert(key);
        // So many times a period, as the amount of one period; how often may be the records'
        // alone ("100 mg a day, as two 50 mg doses" of "50 mg twice daily").
        for (const auto* list : {&given, &recorded})
          for (const auto& times : *list) {
            const std::string once = "freq-1-" + times.unit;
            if (times.kind == "freq" && times.value >= 2 && wanted.contains(once) && !held.contains(once) &&
                states_amount(f->value, times.value * amount.value)) {
              out.insert(key);
              out.insert(once);
            }
          }
      }
    } else if (f->kind == "chg") {
      // A change told by how much ("fell by four"), between two figures of one kind the prose or
      // the records give.
      for (const auto& a : recorded)
        for (const auto* second : {&given, &recorded})
          for (const auto& b : *second)
            if (a.kind == b.kind && a.unit == b.unit && (a.kind == "num" || a.kind == "count") &&
                std::abs(std::abs(a.value - b.value) - f->value) < 1e-9)
              out.insert(key);
    } else if (f->kind == "count" && f->unit == "time") {
      // So many times a thing was done, of so many of the deed the records count ("admitted twice"
      // of "two admissions").
      for (const auto& n : recorded)
        if (n.kind == "count" && n.unit != "time" && std::abs(n.value - f->value) < 1e-9) {
          const std::string deed = family_key(n.unit);
          bool told = false;
          each_letter_word(folded, [&](const std::string& w) { told = told || same_family(family_key(w), deed); });
          if (told) out.insert(key);
        }
    } else if (f->kind == "count" || f->kind == "num") {
      // A total the prose names as one, of figures the records hold ("£2,450 altogether" of
      // "£1,800 rent arrears + £650 council tax").
      if (cues.totalled && total_of_recorded(f->value, recorded)) out.insert(key);
      // A part and the whole told the other way round, where the prose or the records count what
      // was missed or is left: "missed 2 of her 8 sessions" of "attended 6 of 8"; "runs to 12
      // sessions, of which she has had 9" of "9 so far; 3 remaining".
      if (cues.remainder_told) {
        for (const auto& a : recorded)
          for (const auto& b : recorded) {
            if (&a == &b || (a.kind != "count" && a.kind != "num") || (b.kind != "count" && b.kind != "num")) continue;
            if ((&a < &b && std::abs(a.value + b.value - f->value) < 1e-9) ||
                (a.value > b.value && std::abs(a.value - b.value - f->value) < 1e-9))
              out.insert(key);
          }
      }
      // A change told as one ("by 7", "by seven"), between two figures of the same kind.
      // One of them may be the records' alone ("came down by 17 points, to 41" of "from 58 to 41").
      if (told_by(folded, f->value) && some_pair(given, recorded, true, [&](const KeyFigure& a, const KeyFigure& b) {
            return a.kind == b.kind && a.unit == b.unit && a.kind != "freq" && a.kind != "dose" &&
                   std::abs(a.value - b.value - f->value) < 1e-9;
          }))
        out.insert(key);
    }
  }
  return out;
}

}  // namespace

const EvidenceAnchors::Reading& EvidenceAnchors::of(const CitedText& cited, DateOrder order) {
  std::string key = cited.written_on.value_or("");
  key += order == DateOrder::DayFirst ? "\nd\n" : "\nm\n";
  key += cited.text;
  auto [it, added] = readings_.try_emplace(std::move(key));
  if (added) {
    it->second.folded = to_lower(fold_text(cited.text));
    it->second.anchors = folded_anchors(it->second.folded, true, cited.written_on, {order, {}});
  }
  return it->second;
}

// Whether the prose gives a figure a time of day no part of a record gives it ("8/10 in the
// morning and 5/10 at night" where the note has 5/10 in the morning and 8/10 at night).
bool time_of_day_moved(std::string_view prose, std::span<const CitedText> evidence, DateOrder order,
                       const DateReading& answer_reading) {
  const auto figures_of = [](const AnchorSet& keys) {
    AnchorSet out;
    for (const auto& k : keys)
      if (k.starts_with("ratio-") || k.starts_with("num-") || k.starts_with("dose-") || k.starts_with("dur-") ||
          k.starts_with("range-"))
        out.insert(k);
    return out;
  };
  // The parts of the day, and night as one of them here ("at night", "every night").
  const auto times_in = [](std::string_view text, bool for_evidence, AnchorSet& keys) {
    const std::string folded = to_lower(fold_text(text));
    times_of_day(folded, for_evidence, keys);
    for (const std::string_view night : {"at night", "each night", "every night", "nightly", "at bedtime"})
      if (folded.find(night) != std::string::npos) keys.insert("tod-night");
  };
  std::optional<std::vector<AnchorSet>> record_parts;
  for (const auto clause : clauses_of(prose))
    for (const auto part : joined_parts(clause)) {
      AnchorSet times;
      times_in(part, false, times);
      if (times.empty()) continue;
      const AnchorSet figures = figures_of(anchors(part, false, std::nullopt, answer_reading));
      if (figures.empty()) continue;
      if (!record_parts) {
        record_parts.emplace();
        for (const auto& cited : evidence)
          for (const auto record_clause : clauses_of(cited.text))
            for (const auto record_part : joined_parts(record_clause)) {
              AnchorSet keys = anchors(record_part, true, cited.written_on, {order, {}});
              times_in(record_part, true, keys);
              record_parts->push_back(std::move(keys));
            }
      }
      const auto holds_all = [](const AnchorSet& keys, const AnchorSet& wanted) {
        return std::ranges::all_of(wanted, [&](const std::string& k) { return keys.contains(k); });
      };
      const bool together = std::ranges::any_of(
          *record_parts, [&](const AnchorSet& keys) { return holds_all(keys, figures) && holds_all(keys, times); });
      // Only where the records tell that figure with some time of day of their own.
      const bool timed_elsewhere = std::ranges::any_of(*record_parts, [&](const AnchorSet& keys) {
        return holds_all(keys, figures) &&
               std::ranges::any_of(keys, [](const std::string& k) { return k.starts_with("tod-"); });
      });
      if (!together && timed_elsewhere) return true;
    }
  return false;
}

namespace {

// Which way a text tells a change went, in words that tell nothing else ("increased", "↑";
// "reduced", "tapered"); "rose", "fell", "up" and "down" tell other things too.
struct Direction {
  bool up = false;
  bool down = false;
  void merge(Direction other) {
    up = up || other.up;
    down = down || other.down;
  }
};
Direction told_direction(std::string_view folded) {
  Direction way;
  way.up = folded.find("\u2191") != std::string_view::npos;
  way.down = folded.find("\u2193") != std::string_view::npos;
  each_letter_word(folded, [&](const std::string& w) {
    way.up = way.up || w == "increased" || w == "increase" || w == "increasing" || w == "raised" || w == "doubled" ||
             w == "tripled";
    way.down = way.down || w == "reduced" || w == "reduce" || w == "reducing" || w == "decreased" || w == "decrease" ||
               w == "lowered" || w == "tapered" || w == "tapering" || w == "halved" || w == "weaned";
  });
  return way;
}

// What the prose tells of the records' figures, told as they tell it: a change goes the way the
// records tell it, also one by a factor worked out from two amounts ("doubled" of "reduced from
// 100 mg to 50 mg" is not), and how many of the periods (the prose's `periods`) as every record
// that says ("some days" where the note says "most days").
bool told_the_same_way(const std::string& prose_folded, const std::set<std::string>& periods, const AnchorSet& wanted,
                       const std::vector<const AnchorSet*>& each, const std::vector<const std::string*>& folded) {
  // The records are read for the way of a change only where the prose tells one.
  std::optional<Direction> recorded_way;
  const auto against = [&](bool up) {
    if (!recorded_way) {
      recorded_way.emplace();
      for (const auto* text : folded) recorded_way->merge(told_direction(*text));
    }
    return up ? recorded_way->down && !recorded_way->up : recorded_way->up && !recorded_way->down;
  };
  // A change the prose tells one way, of figures it states, where the records tell only the other
  // ("was reduced to 100 mg" of "Sertraline ↑ 100 mg").
  if (const Direction prose_way = told_direction(prose_folded); prose_way.up != prose_way.down && against(prose_way.up))
    return false;
  for (const auto& key : wanted) {
    if (!key.starts_with("factor-") || std::ranges::any_of(each, [&](const AnchorSet* e) { return e->contains(key); }))
      continue;
    if (against(std::atof(key.c_str() + 7) > 1)) return false;
  }
  if (!periods.empty()) {
    std::set<std::string> recorded;
    for (const auto* text : folded) recorded.merge(quantified_periods(*text));
    for (const auto& q : periods) {
      const std::string period = q.substr(q.find('-'));
      const bool other = std::ranges::any_of(recorded, [&](const std::string& r) { return r.ends_with(period); });
      if (other && !recorded.contains(q)) return false;
    }
  }
  return true;
}

}  // namespace

bool verify_anchors(std::string_view prose, std::span<const CitedText> evidence, DateOrder order,
                    EvidenceAnchors* readings) {
  // The answer's slashed dates are read near the cited records' dates.
  std::vector<std::chrono::year_month_day> record_dates;
  for (const auto& cited : evidence)
    if (auto date = date_of(cited.written_on)) record_dates.push_back(*date);
  const DateReading answer_reading{order, record_dates};
  const AnchorSet wanted = anchors(prose, false, std::nullopt, answer_reading);
  const std::string prose_folded = to_lower(fold_text(prose));
  // The parts of the day the prose names in any way ("a morning shift").
  AnchorSet parts_of_day;
  times_of_day(prose_folded, true, parts_of_day);
  const std::set<std::string> periods = quantified_periods(prose_folded);
  if (wanted.empty() && parts_of_day.empty() && periods.empty()) return true;
  EvidenceAnchors own_readings;
  if (!readings) readings = &own_readings;
  std::vector<const AnchorSet*> each;
  std::vector<const std::string*> folded;
  each.reserve(evidence.size());
  folded.reserve(evidence.size());
  AnchorSet held;
  std::vector<std::chrono::year_month_day> dates;
  std::vector<std::optional<std::chrono::year_month_day>> date_each;
  for (const auto& cited : evidence) {
    const auto& reading = readings->of(cited, order);
    folded.push_back(&reading.folded);
    each.push_back(&reading.anchors);
    held.insert(reading.anchors.begin(), reading.anchors.end());
    date_each.push_back(date_of(cited.written_on));
    if (date_each.back()) dates.push_back(*date_each.back());
  }
  // Read of the records' own figures, before those worked out from them are added.
  if (average_misstated(prose_folded, held)) return false;
  AnchorSet across = counted_records(prose, wanted, evidence);
  held.insert(across.begin(), across.end());
  // A figure worked out from held ones is bound to no one record, as a count of the records is not.
  for (auto& key : computed_figures(prose, wanted, held)) {
    held.insert(key);
    across.insert(std::move(key));
  }
  if (!keys_held(wanted, held, dates)) return false;
  // A change a record tells one way is not held told the other way ("rose from 21 to 30" where the
  // note says it fell from 30 to 21).
  if (const auto changes = told_changes(prose_folded); !changes.empty()) {
    std::set<std::pair<std::string, std::string>> recorded;
    for (const auto* text : folded)
      for (auto& change : told_changes(*text)) recorded.insert(std::move(change));
    for (const auto& [a, b] : changes)
      if (!recorded.contains({a, b}) && recorded.contains({b, a})) return false;
  }
  // A part of the day the prose names that the records give otherwise ("an afternoon shift")
  // is no paraphrase.
  if (std::ranges::any_of(held, [](const std::string& k) { return k.starts_with("tod-"); }))
    for (const auto& key : parts_of_day)
      if (!held.contains(key)) return false;
  if (!told_the_same_way(prose_folded, periods, wanted, each, folded)) return false;
  if (wanted.empty()) return true;
  if (time_of_day_moved(prose, evidence, order, answer_reading)) return false;
  const bool several = evidence.size() > 1;
  const bool has_day = std::ranges::any_of(wanted, is_day_key);
  if (!several && !has_day) return true;

  // Each clause's figures come from one record, the one that tells what the clause says of them,
  // so one record's date or dose is not lent to another record's event.
  std::vector<std::optional<std::set<std::string>>> words_each(evidence.size());
  const auto prose_words = text_content_words(prose);
  const std::set<std::string> wanted_words(prose_words.begin(), prose_words.end());
  const auto record_words = [&](std::size_t r) -> const std::set<std::string>& {
    if (!words_each[r]) {
      const auto words = content_words(*folded[r] + "\n" + to_lower(fold_text(evidence[r].about)), &wanted_words);
      words_each[r].emplace(words.begin(), words.end());
    }
    return *words_each[r];
  };
  const auto bound = [&](std::string_view text, const AnchorSet& keys) {
    const auto words = text_content_words(text);
    std::optional<std::vector<std::string>> told;  // the clause's words some record holds
    std::optional<bool> telling;                   // whether the clause dates its telling
    for (std::size_t r = 0; r < evidence.size(); ++r) {
      std::vector<std::chrono::year_month_day> own;
      if (date_each[r]) own.push_back(*date_each[r]);
      if (!keys_held(keys, *each[r], own)) continue;
      if (!told) {
        told.emplace();
        for (const auto& w : words)
          for (std::size_t q = 0; q < evidence.size(); ++q)
            if (record_words(q).contains(w)) {
              told->push_back(w);
              break;
            }
      }
      const auto& mine = record_words(r);
      if (!std::ranges::all_of(*told, [&](const std::string& w) { return mine.contains(w); })) continue;
      if (!telling) telling = dates_the_telling(text);
      if (day_told_elsewhere(keys, *told, evidence[r], own, order, *telling)) continue;
      return true;
    }
    return false;
  };
  // A count of the records is held by them all, not by one; so is a figure worked out from them.
  const auto own_keys = [&](std::string_view text) {
    AnchorSet keys = anchors(text, false, std::nullopt, answer_reading);
    for (const auto& key : across) keys.erase(key);
    return keys;
  };
  // "..., and two weeks later she ...": the day a clause counts from is told before it, so its
  // figures are read with what comes before and those of the text before are left out.
  const auto clause_keys = [&](std::string_view clause) {
    const auto offset = static_cast<std::size_t>(clause.data() - prose.data());
    if (offset == 0 || clause.find(" later") == std::string_view::npos) return own_keys(clause);
    AnchorSet keys = own_keys(prose.substr(0, offset + clause.size()));
    for (const auto& key : own_keys(prose.substr(0, offset))) keys.erase(key);
    return keys;
  };
  for (const auto clause : clauses_of(prose)) {
    const AnchorSet keys = clause_keys(clause);
    if (keys.empty() || bound(clause, keys)) continue;
    const auto parts = joined_parts(clause);
    if (parts.size() < 2) return false;
    for (const auto part : parts) {
      const AnchorSet part_keys = own_keys(part);
      if (!part_keys.empty() && !bound(part, part_keys)) return false;
    }
  }
  return true;
}

bool verify_anchors(std::string_view prose, std::span<const std::string> evidence_texts) {
  std::vector<CitedText> cited;
  cited.reserve(evidence_texts.size());
  for (const auto& text : evidence_texts) cited.push_back({text, std::nullopt});
  return verify_anchors(prose, cited);
}

}  // namespace talvorin::domain::assistant::grounding
