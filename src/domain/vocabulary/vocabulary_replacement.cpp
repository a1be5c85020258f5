/*
 * Reads, writes and checks the record of one vocabulary replacement. Parsing settles only the
 * shape and the source, so a parsed record still has to pass validate before its phrases can be
 * taken as already cleaned.
 */
#include "domain/vocabulary/vocabulary_replacement.hpp"

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"
#include "domain/vocabulary/vocabulary_term.hpp"

namespace talvorin::domain::vocabulary {

Result<VocabularyReplacement> replacement_from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"source", "original", "term"}, UnknownKeys::Refuse));
  const std::string source = TRY(required_string(value, "source"));
  // The returned record is given the Clinician source outright, so a different word has to be
  // refused here.
  if (source != kClinicianSource) return std::unexpected(decode_error("unknown vocabulary source `" + source + "`"));
  std::string original = TRY(required_string(value, "original"));
  std::string term = TRY(required_string(value, "term"));
  return VocabularyReplacement{std::move(original), std::move(term), VocabularyReplacementSource::Clinician};
}

nlohmann::ordered_json to_json(const VocabularyReplacement& replacement) {
  nlohmann::ordered_json out;
  out["source"] = kClinicianSource;
  out["original"] = replacement.original;
  out["term"] = replacement.term;
  return out;
}

Status validate(const VocabularyReplacement& replacement) {
  const WorkspaceError mismatch = WorkspaceError::validation("The vocabulary replacement evidence is invalid.");
  const std::string cleaned_original =
      TRY(domain::clean_single_line(replacement.original, kMaxOriginalChars, "Original vocabulary phrase"));
  // A phrase that cleaning would alter is refused, not repaired. An error from the cleaning itself
  // returns earlier, with its own message instead of the general mismatch.
  if (cleaned_original.empty() || cleaned_original != replacement.original) return std::unexpected(mismatch);
  const std::string cleaned_term = TRY(validate_term(replacement.term));
  if (cleaned_term != replacement.term) return std::unexpected(mismatch);
  return {};
}

}  // namespace talvorin::domain::vocabulary
