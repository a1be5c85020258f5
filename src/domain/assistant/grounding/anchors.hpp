// Factual anchors: the clock times, doses, dates, durations, counts, frequencies, ordinals,
// ratios and relative days a text states, as a set of normalised keys that name what each figure
// counts, and the check that every anchor of an answer's prose is held by the evidence it cites:
// a figure is held only by the same quantity ("9 hours" is not held by a 9 of a date or a clock
// time). Pure; the compiled patterns are built once and shared read-only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/assistant/grounding/figure_words.hpp"

namespace talvorin::domain::assistant::grounding {

// One cited text and the date of the record it is, when known ("2026-01-10").
struct CitedText {
  std::string_view text;
  std::optional<std::string> written_on;
};

// `for_evidence` adds the readings evidence may be taken in (both sides of noon for a dial
// reading, the number a count states, the weekday and week of a date, relative days resolved
// against `written_on`).
AnchorSet anchors(std::string_view text, bool for_evidence, std::optional<std::string_view> written_on = std::nullopt);
// True when the prose states no anchor, or each of its anchors is in some cited evidence; a
// relative day of the prose is also held by the day it names in a record of known date.
bool verify_anchors(std::string_view prose, std::span<const CitedText> evidence);
bool verify_anchors(std::string_view prose, std::span<const std::string> evidence_texts);

// The first ISO date ("2024-03-05") the text holds, as written.
std::optional<std::string> first_iso_date(std::string_view text);

}  // namespace talvorin::domain::assistant::grounding
