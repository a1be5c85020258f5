/*
 * Matches a date expression at the front of a word list and reports its range together with the
 * number of words it used. range_at picks a parser by the first word, and those parsers share
 * date_at and month_at for the dates inside a phrase. Results have three outcomes: a range, an
 * empty optional when the words are not a date expression, and UnsupportedDate when they are but
 * the range leaves the calendar. Today's date is passed in, so the same words and day give the
 * same answer.
 */
#include "domain/search/search_dates.hpp"

#include <array>
#include <utility>

namespace talvorin::domain::search {
namespace {

using namespace std::chrono;
using Words = std::span<const std::string>;
using Unsupported = std::unexpected<UnsupportedDate>;

// "may" is both the short and the full name, so it appears once; with the extra "sept" that makes
// 24 entries. The size is written out and must grow with a new entry.
constexpr std::array<std::pair<std::string_view, unsigned>, 24> kMonths{{
    {"jan", 1},     {"feb", 2},       {"mar", 3},      {"apr", 4},       {"may", 5},       {"jun", 6},
    {"jul", 7},     {"aug", 8},       {"sep", 9},      {"oct", 10},      {"nov", 11},      {"dec", 12},
    {"january", 1}, {"february", 2},  {"march", 3},    {"april", 4},     {"june", 6},      {"july", 7},
    {"august", 8},  {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12}, {"sept", 9},
}};

// ok() rejects days that do not exist, such as 31 April. The year bounds are narrower than what
// std::chrono can hold.
bool representable(const year_month_day& d) { return d.ok() && d.year() >= year{-9999} && d.year() <= year{9999}; }

// Going through sys_days carries over month and year ends. One day after 31 December 9999 gives
// nothing, which callers report as UnsupportedDate.
std::optional<Date> add_days(Date date, long days) {
  year_month_day out{sys_days{date} + std::chrono::days{days}};
  if (!representable(out)) return std::nullopt;
  return out;
}

// The same day `count` months earlier, clamped to the end of a shorter month.
std::optional<Date> months_back(Date date, long count) {
  auto moved_ym = year_month{date.year(), date.month()} - months{count};
  auto last = year_month_day_last{moved_ym.year(), month_day_last{moved_ym.month()}};
  // One month back from 31 March 2024 lands on 29 February 2024. Without the clamp the result
  // would be 31 February, which representable refuses.
  unsigned day = std::min(static_cast<unsigned>(date.day()), static_cast<unsigned>(last.day()));
  year_month_day out{moved_ym.year(), moved_ym.month(), std::chrono::day{day}};
  if (!representable(out)) return std::nullopt;
  return out;
}

// A leading plus sign is dropped before the length check. At most nine digits remain, so the value
// stays below 1,000,000,000 and fits the int and unsigned casts in the callers.
std::optional<std::uint64_t> parse_number(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.size() > 9) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

std::optional<Date> make_date(int y, unsigned m, unsigned d) {
  year_month_day out{year{y}, month{m}, day{d}};
  if (!representable(out)) return std::nullopt;
  return out;
}

// `words` counts the words the month took, with its year if given; callers add their own leading
// keyword to it.
struct MonthAt {
  int year;
  unsigned month;
  std::size_t words;
};

struct DateAt {
  Date date;
  std::size_t words;
};

using RangeOr = std::expected<std::optional<DateRange>, UnsupportedDate>;

std::expected<DateRange, UnsupportedDate> month_range(int y, unsigned m) {
  auto first = make_date(y, m, 1);
  if (!first) return Unsupported(UnsupportedDate{});
  auto next = m == 12 ? make_date(y + 1, 1, 1) : make_date(y, m + 1, 1);
  if (!next) return Unsupported(UnsupportedDate{});
  return DateRange{first, next};
}

std::expected<DateRange, UnsupportedDate> day_range(Date d) {
  auto next = add_days(d, 1);
  if (!next) return Unsupported(UnsupportedDate{});
  return DateRange{d, next};
}

// The range includes today. On 15 May 2024 "last 3 weeks" goes back 20 days to 25 April and ends
// before 16 May, which is 21 days. Months and years go back to the same day number instead, so
// "last 1 month" starts on 15 April.
RangeOr rolling_range(Words words, Date today) {
  if (words.size() < 3) return std::nullopt;
  if (words[0] != "last" && words[0] != "past" && words[0] != "previous") return std::nullopt;
  auto n = parse_number(words[1]);
  if (!n || *n < 1 || *n > 1000) return std::nullopt;
  const auto& unit = words[2];
  // Signed on purpose: the offsets below are negated, and negating the unsigned parsed value would
  // wrap.
  const long count = static_cast<long>(*n);
  std::optional<Date> start;
  if (unit == "day" || unit == "days") {
    start = add_days(today, -(count - 1));
  } else if (unit == "week" || unit == "weeks") {
    start = add_days(today, -(7 * count - 1));
  } else if (unit == "month" || unit == "months") {
    start = months_back(today, count);
  } else if (unit == "year" || unit == "years") {
    start = months_back(today, 12 * count);
  } else {
    return std::nullopt;
  }
  auto end = add_days(today, 1);
  if (!start || !end) return Unsupported(UnsupportedDate{});
  return DateRange{start, end};
}

std::optional<MonthAt> month_at(Words words, Date today) {
  if (words.empty()) return std::nullopt;
  auto m = month_number(words[0]);
  if (!m) return std::nullopt;
  if (words.size() > 1)
    if (auto y = parse_year(words[1])) return MonthAt{*y, *m, 2};
  // Without a year, the month is the latest one that is not after the current month. In February
  // 2024 "march" means March 2023, while "february" means the current month.
  int y = static_cast<int>(today.year());
  if (*m > static_cast<unsigned>(today.month())) --y;
  return MonthAt{y, *m, 1};
}

std::optional<Date> slash_date(std::string_view word) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0, start = 0;
  while (true) {
    auto at = word.find('/', start);
    // Checked before the store, so a fourth part such as in "1/2/3/4" ends the parse instead of
    // writing past the array.
    if (count == 3) return std::nullopt;
    parts[count++] = word.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (count != 3) return std::nullopt;
  auto a = parse_number(parts[0]), b = parse_number(parts[1]), y = parse_number(parts[2]);
  if (!a || !b || !y || *y < 1000 || *y > 9999) return std::nullopt;
  unsigned day, mon;
  // The order of day and month is taken from whichever number cannot be a month: 25/12/2023 and
  // 12/25/2023 both give 25 December. If both are below 13, as in 05/06/2023, the order is unknown
  // and the word is not read as a date.
  if (*a >= 13) {
    day = static_cast<unsigned>(*a), mon = static_cast<unsigned>(*b);
  } else if (*b >= 13) {
    mon = static_cast<unsigned>(*a), day = static_cast<unsigned>(*b);
  } else {
    return std::nullopt;
  }
  // Must come before make_date: std::chrono's month and day only hold values up to 255, so a
  // larger number could come out as a different, valid one.
  if (mon > 12 || day > 31) return std::nullopt;
  return make_date(static_cast<int>(*y), mon, day);
}

std::optional<DateAt> date_at(Words words, Date today) {
  if (words.empty()) return std::nullopt;
  const std::string& first = words[0];
  // A word of this shape is judged as an ISO date only; if it does not parse, no other form is
  // tried.
  if (first.size() == 10 && first[4] == '-' && first[7] == '-') {
    auto d = knowledge::parse_date(first);
    if (!d) return std::nullopt;
    return DateAt{*d, 1};
  }
  if (first.find('/') != std::string::npos)
    if (auto d = slash_date(first)) return DateAt{*d, 1};
  if (words.size() < 2) return std::nullopt;
  std::optional<unsigned> day, mon;
  if (auto d = parse_day(words[0]); d && month_number(words[1])) {
    day = d, mon = month_number(words[1]);
  } else if (auto m = month_number(words[0]); m && parse_day(words[1])) {
    day = parse_day(words[1]), mon = m;
  } else {
    return std::nullopt;
  }
  // A year that follows is binding: "30 february 2024" is no date, rather than a search for
  // another year with the 2024 left over.
  if (words.size() > 2)
    if (auto y = parse_year(words[2])) {
      auto d = make_date(*y, *mon, *day);
      if (!d) return std::nullopt;
      return DateAt{*d, 3};
    }
  // Takes the latest year in which the day exists and is not after today. On 10 May 2023 "29
  // february" skips 2023, 2022 and 2021 and gives 2020. "31 february" fails each time and ends as
  // no date.
  for (int back = 0; back < 8; ++back) {
    auto d = make_date(static_cast<int>(today.year()) - back, *mon, *day);
    if (d && sys_days{*d} <= sys_days{today}) return DateAt{*d, 2};
  }
  return std::nullopt;
}

std::optional<FoundRange> found(DateRange range, std::size_t words) { return FoundRange{range, words}; }

// Expects words[0] to be the preposition, which range_at has checked. The word counts returned
// include it: 4 is the preposition plus a three-word rolling phrase, and 5 adds "the".
DateResult preposition(Words words, Date today) {
  const bool on = words[0] == "on";
  Words rest = words.subspan(1);
  auto rolling = rolling_range(rest, today);
  if (!rolling) return Unsupported(UnsupportedDate{});
  if (*rolling) return found(**rolling, 4);
  if (!rest.empty() && rest[0] == "the") {
    auto after_the = rolling_range(rest.subspan(1), today);
    if (!after_the) return Unsupported(UnsupportedDate{});
    if (*after_the) return found(**after_the, 5);
  }
  // Tried before the month, because month_at would accept "march" from "in march 5" and leave the
  // 5 behind.
  if (auto d = date_at(rest, today)) {
    auto r = day_range(d->date);
    if (!r) return Unsupported(UnsupportedDate{});
    return found(*r, d->words + 1);
  }
  // "on" needs a single day, so "on march" and "on 2024" are not ranges.
  if (on) return std::nullopt;
  if (auto m = month_at(rest, today)) {
    auto r = month_range(m->year, m->month);
    if (!r) return Unsupported(UnsupportedDate{});
    return found(*r, m->words + 1);
  }
  if (!rest.empty())
    if (auto y = parse_year(rest[0])) {
      auto start = make_date(*y, 1, 1), end = make_date(*y + 1, 1, 1);
      if (!start || !end) return Unsupported(UnsupportedDate{});
      return found(DateRange{start, end}, 2);
    }
  return std::nullopt;
}

// Whole calendar units, unlike the rolling ranges, and "this" runs to the end of the unit, past
// today. range_at tries rolling_range first, so "last 3 weeks" does not get here.
DateResult calendar_span(Words words, Date today) {
  if (words.size() < 2) return std::nullopt;
  const bool last = words[0] == "last";
  const std::string& unit = words[1];
  if (unit == "month") {
    year_month ym{today.year(), today.month()};
    if (last) ym -= months{1};
    auto r = month_range(static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()));
    if (!r) return Unsupported(UnsupportedDate{});
    return found(*r, 2);
  }
  if (unit == "week") {
    // c_encoding counts from Sunday as 0, so this shift makes Monday 0 and Sunday 6. Wednesday 15
    // May 2024 gives 2, hence Monday 13 May; "last week" is then 6 May up to, not including, 13
    // May.
    auto since_monday = (weekday{sys_days{today}}.c_encoding() + 6) % 7;
    auto monday = add_days(today, -static_cast<long>(since_monday));
    if (!monday) return Unsupported(UnsupportedDate{});
    auto start = last ? add_days(*monday, -7) : monday;
    auto end = last ? monday : add_days(*monday, 7);
    if (!start || !end) return Unsupported(UnsupportedDate{});
    return found(DateRange{start, end}, 2);
  }
  if (unit == "year") {
    int y = static_cast<int>(today.year()) - (last ? 1 : 0);
    auto start = make_date(y, 1, 1), end = make_date(y + 1, 1, 1);
    if (!start || !end) return Unsupported(UnsupportedDate{});
    return found(DateRange{start, end}, 2);
  }
  return std::nullopt;
}

// "since" includes the named date or month, while "before" and "after" exclude it. For March 2024,
// "since" starts on 1 March, "before" ends there, and "after" starts on 1 April.
DateResult open_ended(Words words, Date today) {
  const std::string& how = words[0];
  Words rest = words.subspan(1);
  if (auto d = date_at(rest, today)) {
    if (how == "since") return found(DateRange{d->date, std::nullopt}, d->words + 1);
    if (how == "before") return found(DateRange{std::nullopt, d->date}, d->words + 1);
    auto next = add_days(d->date, 1);
    if (!next) return Unsupported(UnsupportedDate{});
    return found(DateRange{next, std::nullopt}, d->words + 1);
  }
  if (auto m = month_at(rest, today)) {
    auto r = month_range(m->year, m->month);
    if (!r) return Unsupported(UnsupportedDate{});
    if (how == "since") return found(DateRange{r->start, std::nullopt}, m->words + 1);
    if (how == "before") return found(DateRange{std::nullopt, r->start}, m->words + 1);
    return found(DateRange{r->end, std::nullopt}, m->words + 1);
  }
  return std::nullopt;
}

DateResult between(Words words, Date today) {
  const std::string_view joiner = words[0] == "from" ? "to" : "and";
  auto first = date_at(words.subspan(1), today);
  if (!first) return std::nullopt;
  // Index of the joining word. In "from 5 june 2024 to 7 june 2024" the first date takes 3 words,
  // so "to" is at 4 and the whole phrase uses 4 + 1 + 3 = 8 words.
  std::size_t at = 1 + first->words;
  if (at >= words.size() || words[at] != joiner) return std::nullopt;
  auto second = date_at(words.subspan(at + 1), today);
  // Equal dates are allowed and give one day; a reversed pair is treated as no match, not as an
  // error.
  if (!second || sys_days{second->date} < sys_days{first->date}) return std::nullopt;
  auto end = add_days(second->date, 1);
  if (!end) return Unsupported(UnsupportedDate{});
  return found(DateRange{first->date, end}, at + 1 + second->words);
}

}  // namespace

// Exactly four digits with no sign, so "+202" is refused here although parse_number would read it.
std::optional<int> parse_year(std::string_view word) {
  if (word.size() != 4 || word == "0000") return std::nullopt;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<unsigned> month_number(std::string_view word) {
  for (const auto& [name, number] : kMonths)
    if (name == word) return number;
  return std::nullopt;
}

std::optional<unsigned> parse_day(std::string_view word) {
  // The length guard keeps size() - 2 from wrapping on a one-letter word. The ending is not
  // matched to the number, and a bare "th" leaves an empty word, which parse_number refuses.
  if (word.size() > 1) {
    auto tail = word.substr(word.size() - 2);
    if (tail == "st" || tail == "nd" || tail == "rd" || tail == "th") word.remove_suffix(2);
  }
  auto n = parse_number(word);
  if (!n || *n < 1 || *n > 31) return std::nullopt;
  return static_cast<unsigned>(*n);
}

DateResult range_at(Words words, Date today) {
  if (words.empty()) return std::nullopt;
  const std::string& first = words[0];
  if (first == "today") {
    auto r = day_range(today);
    if (!r) return Unsupported(UnsupportedDate{});
    return found(*r, 1);
  }
  if (first == "yesterday") {
    auto y = add_days(today, -1);
    if (!y) return Unsupported(UnsupportedDate{});
    return found(DateRange{y, today}, 1);
  }
  // Has to run before the "last" branch below, since "last 3 weeks" and "last week" share a first
  // word; calendar_span would find no unit in the "3" and give up.
  auto rolling = rolling_range(words, today);
  if (!rolling) return Unsupported(UnsupportedDate{});
  if (*rolling) return found(**rolling, 3);
  if (first == "in" || first == "during" || first == "on") return preposition(words, today);
  if (first == "this" || first == "last") return calendar_span(words, today);
  if (first == "since" || first == "after" || first == "before") return open_ended(words, today);
  if (first == "from" || first == "between") return between(words, today);
  if (auto d = date_at(words, today)) {
    auto r = day_range(d->date);
    if (!r) return Unsupported(UnsupportedDate{});
    return found(*r, d->words);
  }
  // "march 2024" reaches this point because 2024 is not a day number. The year is required, so a
  // lone "may" or "march" is not taken as a date.
  if (words.size() > 1)
    if (auto m = month_number(words[0]))
      if (auto y = parse_year(words[1])) {
        auto r = month_range(*y, *m);
        if (!r) return Unsupported(UnsupportedDate{});
        return found(*r, 2);
      }
  return std::nullopt;
}

}  // namespace talvorin::domain::search
