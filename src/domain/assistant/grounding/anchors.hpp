// Factual anchors: the clock times, doses, dates, months, ratios, numbers and frequencies a text
// states, as a set of normalised keys, and the check that every anchor of an answer's prose is
// held by the evidence it cites. Pure; the compiled patterns are built once and shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorin::domain::assistant::grounding {

// Ordered byte-wise; the order serves determinism only.
using AnchorSet = std::set<std::string>;

// `for_evidence` adds the alternative forms evidence may state a value in (12-hour clock
// numbers, spelled-out numbers, the counts of "once" and "twice").
AnchorSet anchors(std::string_view text, bool for_evidence);
// True when the prose states no anchor, or each of its anchors is in some cited evidence.
bool verify_anchors(std::string_view prose, std::span<const std::string> evidence_texts);

// The first ISO date ("2024-03-05") the text holds, as written.
std::optional<std::string> first_iso_date(std::string_view text);

std::optional<std::uint32_t> number_word(std::string_view word);
std::string canonical_number(std::string_view digits);

struct AnchorWord {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<std::uint32_t> compound_number_at(std::span<const AnchorWord> words, std::string_view lower,
                                                std::size_t index);
// Answer mode: the value of a spelled number ("nine", "twenty five") directly followed by a unit
// word ("hours", "nights", "mg", "sessions"). Ordinary prose ("one of the goals") has none.
std::optional<std::uint32_t> spelled_amount_at(std::span<const AnchorWord> words, std::string_view lower,
                                               std::size_t index);
std::optional<std::string> frequency_anchor(std::span<const std::string_view> window);

}  // namespace talvorin::domain::assistant::grounding
