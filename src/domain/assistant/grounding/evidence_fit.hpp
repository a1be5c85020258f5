// Fitting one piece of record evidence into a running text under a budget: the measuring
// functions (UTF-8 bytes, or tokens of a data block), the header probe, the shortening marker
// and its bisection over character boundaries, and the entry text. Identifying and registering
// the evidence belong to the turn. Pure apart from what the measure does; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::assistant::grounding {

// Maps a candidate text to a count; a candidate fits when the count is at most the budget.
using Measure = std::function<Result<std::size_t>(std::string_view candidate)>;
// Counts the tokens of a text with the chat model's tokenizer.
using TokenCounter = std::function<Result<std::size_t>(std::string_view text)>;

inline constexpr std::string_view kShorteningMarker = "\n[Source shortened to the context budget]";

Measure byte_measure();
// The tokens of the data block with `label` whose text is the candidate.
Measure prepare_evidence(std::string label, TokenCounter count);

// The running text, a line feed, "[S1000000] ", the label and a line feed.
std::string evidence_probe(std::string_view running, std::string_view label);

struct FittedEvidence {
  // The text the entry shows: the kept text, followed by the marker when it was cut.
  std::string shown;
  // The record text as far as it is shown, which the citation's identity covers.
  std::string kept;
};

// Record text is first put in its neutral form (no tag-shaped runs). Nothing when it is blank,
// does not fit even shortened, or (`never_shorten`, transcript evidence) does not fit whole.
Result<std::optional<FittedEvidence>> fit_evidence(std::string_view probe, std::string_view text, bool never_shorten,
                                                   std::size_t budget, const Measure& measure);

// The running text, a line feed unless it is empty, "[id] label", a line feed, the shown text.
std::string evidence_entry(std::string_view running, std::string_view source_id, std::string_view label,
                           std::string_view shown);

// The byte offset of every character's start, then the text's length.
std::vector<std::size_t> character_cut_points(std::string_view text);

}  // namespace talvorin::domain::assistant::grounding
