// Model output that is free text rather than a structured answer: the source tags of a grounded
// reply kept only when they name a citation of the turn, and the general-knowledge answer, which
// may carry no source tag, markup or control character, with the prefix of a growing one that
// may be shown. Pure apart from the diagnostic line of a refusal; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/citation.hpp"

namespace talvorin::domain::assistant::grounding {

struct CleanedCitations {
  std::string text;
  std::vector<domain::assistant::AssistantCitation> cited;
  std::uint64_t removed = 0;
};

CleanedCitations verify_and_clean_citations(std::string_view text,
                                            std::span<const domain::assistant::AssistantCitation> known);

Status validate_general_text(std::string_view text);
// A slice of `text`: what may be shown now (possibly empty).
Result<std::string_view> preview_general_text(std::string_view text);

}  // namespace talvorin::domain::assistant::grounding
