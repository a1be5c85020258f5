// The figures a text writes in words and loose digits, each bound to what it counts: a duration
// in one unit ("90 minutes" and "an hour and a half" are one key), a count of a thing, a clock
// time, a frequency, an ordinal, a date in words, a year, a weekday and a day relative to the
// record's own date ("last Tuesday", "two days ago"). Clock times, doses and ISO dates written in
// digits are read before this by their patterns and blanked; this scan reads what is left. Pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvorin::domain::assistant::grounding {

using AnchorSet = std::set<std::string>;

// What a blanked figure is overwritten with: it separates the words either side.
inline constexpr char kBlankedFigure = '\x1F';
// A blanked dose, which a time of day after it makes a daily one ("10 mg at night").
inline constexpr char kBlankedDose = '\x1E';

// `written_on` is the date of the record the text is: evidence resolves its relative days
// against it, and so the answer's relative days can be held by the dates the records state.
void word_figures(std::string_view work, bool for_evidence, std::optional<std::chrono::year_month_day> written_on,
                  AnchorSet& keys);

// A clock time: answer prose without "am"/"pm" states a reading of the dial (either side of
// noon); evidence holds each reading it may mean.
void clock_keys(std::uint32_t hour, std::uint32_t minute, bool dial_only, bool for_evidence, AnchorSet& keys);

// A date of the calendar: the day, and in evidence the weekday, week, month and year it falls in.
void date_keys(std::uint32_t year, std::uint32_t month, std::uint32_t day, AnchorSet& keys);
std::optional<std::chrono::year_month_day> iso_date(std::string_view text);

// The key a relative day of answer prose ("rel-...") stands for in a record written on that date.
std::optional<std::string> resolve_relative(std::string_view key, std::chrono::year_month_day written_on);

// How much of a text still being written states its figures for good: a figure is read with up
// to six words from its first ("9 hours and a half", "3 days a week", "half past nine"), so the
// text is cut before any of its last six words that may begin one.
std::size_t settled_figures(std::string_view text);

// The month of the year a lower-case word names ("june" is 6).
std::optional<std::uint32_t> month_number(std::string_view lower_word);
// A word for a record of the workspace ("session", "appointments", "note").
bool record_word(std::string_view lower_word);

// The weekday, 0 being Monday, a lower-case word names: its name ("tuesday", "tuesdays") or a
// note's short form ("tue", "thurs"; with `english_words` also "wed", "sat" and "sun", which are
// English words too).
std::optional<std::size_t> weekday_of(std::string_view lower_word, bool english_words);
std::string_view weekday_name(std::size_t day);

// The unit of time a word names, in one spelling ("hrs" and "h" are "hour").
std::optional<std::string_view> time_unit_name(std::string_view lower_word);

std::string canonical_number(std::string_view digits);
std::optional<std::uint32_t> number_word(std::string_view word);

}  // namespace talvorin::domain::assistant::grounding
