// Where an approved vocabulary term stands inside a transcript line's text, in UTF-16
// offsets (as the page counts them). Stored as a JSON array in the line's row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_writer.hpp"
#include "domain/vocabulary/vocabulary_replacement.hpp"

namespace talvorin::domain::session {

struct TranscriptVocabularyMark {
  vocabulary::VocabularyReplacementSource source = vocabulary::VocabularyReplacementSource::Clinician;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string original;
  std::string term;

  friend bool operator==(const TranscriptVocabularyMark&, const TranscriptVocabularyMark&) = default;

  nlohmann::ordered_json to_json() const;
  static Result<TranscriptVocabularyMark> from_json(const nlohmann::json& value);

  // Every mark inside the text, non-empty, in order without overlap, and a valid replacement.
  static Status validate_all(std::string_view line_text, const std::vector<TranscriptVocabularyMark>& marks);
};

// The page forms of a mark and of a line's marks, as text or as a tree.
template <JsonOutput Out>
void write_json(Out& out, const TranscriptVocabularyMark& mark);
template <JsonOutput Out>
void write_json(Out& out, const std::vector<TranscriptVocabularyMark>& marks);
nlohmann::ordered_json marks_to_json(const std::vector<TranscriptVocabularyMark>& marks);
// Reads the stored column; any fault is the stored-annotation error.
Result<std::vector<TranscriptVocabularyMark>> parse_stored_marks(std::string_view stored, std::string_view line_text);

}  // namespace talvorin::domain::session
