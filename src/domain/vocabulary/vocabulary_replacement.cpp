#include "domain/vocabulary/vocabulary_replacement.hpp"

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"
#include "domain/vocabulary/vocabulary_term.hpp"

namespace talvorin::domain::vocabulary {

Result<VocabularyReplacement> VocabularyReplacement::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"source", "original", "term"}, UnknownKeys::Refuse));
  const std::string source = TRY(required_string(value, "source"));
  if (source != kClinicianSource) return std::unexpected(decode_error("unknown vocabulary source `" + source + "`"));
  std::string original = TRY(required_string(value, "original"));
  std::string term = TRY(required_string(value, "term"));
  return VocabularyReplacement{VocabularyReplacementSource::Clinician, std::move(original), std::move(term)};
}

nlohmann::ordered_json VocabularyReplacement::to_json() const {
  nlohmann::ordered_json out;
  out["source"] = kClinicianSource;
  out["original"] = original;
  out["term"] = term;
  return out;
}

Status VocabularyReplacement::validate() const {
  const WorkspaceError mismatch = WorkspaceError::validation("The vocabulary replacement evidence is invalid.");
  const std::string cleaned_original =
      TRY(domain::clean_single_line(original, kMaxOriginalChars, "Original vocabulary phrase"));
  if (cleaned_original.empty() || cleaned_original != original) return std::unexpected(mismatch);
  const std::string cleaned_term = TRY(validate_term(term));
  if (cleaned_term != term) return std::unexpected(mismatch);
  return {};
}

}  // namespace talvorin::domain::vocabulary
