// Word-level text functions of writing learning: the word tokeniser, whole-word term matching
// and case transfer; the detection of the one wording a clinician put in place of a generated
// one; and the check of a generated note against the clinician's note terminology, which
// exchanges person terms where that is safe and marks every other unwanted term for review.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/notes/editor_node.hpp"

namespace talvorin::domain::notes::learning::terminology {

struct TermReplacement {
  std::string preferred;
  std::string unwanted;
  friend bool operator==(const TermReplacement&, const TermReplacement&) = default;
};

struct Range {
  std::size_t start = 0, end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Word {
  Range range;
  std::string lower;
};

struct TerminologyCheck {
  std::string corrected;
  // Ranges in the checked text, not in `corrected`.
  std::vector<std::pair<Range, TermReplacement>> reviews;
};

std::vector<Word> words(std::string_view text);
std::vector<Range> matching_ranges(std::string_view text, std::string_view term);
std::string apply_case(std::string_view source, std::string_view replacement);
std::optional<TermReplacement> detect(std::string_view generated, std::string_view edited);
TerminologyCheck check_detailed(std::string_view text, const std::vector<TermReplacement>& pairs);
void check_document(notes::summary::EditorNode& document, const std::vector<TermReplacement>& pairs);

}  // namespace talvorin::domain::notes::learning::terminology
