// Factual anchors: the clock times, doses, dates, durations, counts, frequencies, ordinals,
// ratios and relative days a text states, as a set of normalised keys that name what each figure
// counts, and the check that every anchor of an answer's prose is held by the evidence it cites:
// a figure is held only by the same quantity ("9 hours" is not held by a 9 of a date or a clock
// time). Pure; the compiled patterns are built once and shared read-only.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "domain/assistant/grounding/figure_words.hpp"

namespace talvorin::domain::assistant::grounding {

// One cited text, the date of the record it is, when known ("2026-01-10"), and the name of the
// client it is about, which the record's words need not repeat.
struct CitedText {
  std::string_view text;
  std::optional<std::string> written_on;
  std::string_view about;
};

// The order a slashed date is written in the workspace ("10/01/2026" is the 10th of January day
// first, the 1st of October month first), from the desktop's locale for dates.
enum class DateOrder { DayFirst, MonthFirst };

// The date order of a language tag ("en-US" month first, "en-GB" day first).
DateOrder date_order_of_locale(std::string_view tag);

// How a slashed date is read: in the workspace's order, or in the other only where that one is
// the only reading near one of `near` (the cited records' dates).
struct DateReading {
  DateOrder order = DateOrder::DayFirst;
  std::span<const std::chrono::year_month_day> near;
};

// `for_evidence` adds the readings evidence may be taken in (both sides of noon for a dial
// reading, the number a count states, the weekday and week of a date, relative days resolved
// against `written_on`).
AnchorSet anchors(std::string_view text, bool for_evidence, std::optional<std::string_view> written_on = std::nullopt,
                  DateReading dates = {});
// The folded text and anchors of each record an answer cites, read once for all the answer's
// blocks: five paragraphs citing the same eight records fold and read each record once. One per
// answer; not shared between threads.
class EvidenceAnchors {
 public:
  struct Reading {
    std::string folded;  // lower case, as `anchors` reads it
    AnchorSet anchors;   // for evidence, in the workspace's date order
  };
  const Reading& of(const CitedText& cited, DateOrder order);

 private:
  std::unordered_map<std::string, Reading> readings_;
};

// True when the prose states no anchor, or each of its anchors is in some cited evidence; a
// relative day of the prose is also held by the day it names in a record of known date.
// `readings`, when given, keeps the records' readings for the answer's next blocks.
bool verify_anchors(std::string_view prose, std::span<const CitedText> evidence, DateOrder order = DateOrder::DayFirst,
                    EvidenceAnchors* readings = nullptr);
bool verify_anchors(std::string_view prose, std::span<const std::string> evidence_texts);

// The first ISO date ("2024-03-05") the text holds, as written.
std::optional<std::string> first_iso_date(std::string_view text);

}  // namespace talvorin::domain::assistant::grounding
