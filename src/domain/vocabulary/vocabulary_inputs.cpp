/*
 * Reads vocabulary commands in two steps: from_json checks the shape of the JSON, and validate,
 * where a record has one, checks the values and returns a separate validated type. That type holds
 * cleaned terms with their keys, or a canonical id, so later code need not repeat the work. TRY
 * passes the first error on unchanged.
 */
#include "domain/vocabulary/vocabulary_inputs.hpp"

#include <set>

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"
#include "domain/vocabulary/vocabulary_keys.hpp"
#include "domain/vocabulary/vocabulary_term.hpp"

namespace talvorin::domain::vocabulary {

Result<VocabularyTermInput> VocabularyTermInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"term", "aliases"}, UnknownKeys::Refuse));
  VocabularyTermInput input;
  input.term = TRY(required_string(value, "term"));
  for (const auto& alias : *TRY(required_array(value, "aliases"))) {
    input.aliases.push_back(TRY(as_string(alias, "aliases")));
  }
  return input;
}

Result<ValidatedVocabularyTerm> VocabularyTermInput::validate() const {
  ValidatedVocabularyTerm out;
  out.term = TRY(validate_term(term));
  out.key = identity_key(out.term);
  if (aliases.size() > kMaxAliases) {
    return std::unexpected(WorkspaceError::validation("Use at most 8 aliases per term."));
  }
  // The set starts with the term's own key, so an alias can clash with the term as well as with
  // another alias. The term "CBT" with the alias "cbt" is refused, as both have the key "cbt".
  std::set<std::string> keys{out.key};
  for (const auto& alias : aliases) {
    std::string cleaned = TRY(validate_term(alias));
    std::string key = identity_key(cleaned);
    out.aliases.push_back(std::move(cleaned));
    out.alias_keys.push_back(key);
  }
  // Runs after the aliases have been cleaned, so an invalid alias is reported before a duplicate.
  for (const auto& key : out.alias_keys) {
    if (!keys.insert(key).second) {
      return std::unexpected(WorkspaceError::validation("Each term and alias must be different."));
    }
  }
  return out;
}

Result<VocabularyEntryInput> VocabularyEntryInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"id", "expectedRevision"}, UnknownKeys::Refuse));
  std::string id = TRY(required_string(value, "id"));
  const std::int64_t expected_revision = TRY(required_i64(value, "expectedRevision"));
  return VocabularyEntryInput{std::move(id), expected_revision};
}

Result<ValidatedVocabularyEntry> VocabularyEntryInput::validate() const {
  // Refuses the default of 0, so an input whose revision was never set cannot pass.
  if (expected_revision <= 0) {
    return std::unexpected(WorkspaceError::validation("Reload the vocabulary and try again."));
  }
  auto canonical = domain::validate_uuid_id(id, "Vocabulary entry");
  // Replaces the id check's own error with one message for the clinician.
  if (!canonical) return std::unexpected(WorkspaceError::validation("Choose a vocabulary entry."));
  return ValidatedVocabularyEntry{std::move(*canonical), expected_revision};
}

}  // namespace talvorin::domain::vocabulary

namespace talvorin::domain::vocabulary::builtin {

// Checks the shape only; length and line breaks are left to ClinicalVocabularyQuery::parse.
Result<ClinicalVocabularySearchInput> ClinicalVocabularySearchInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"query"}, UnknownKeys::Refuse));
  return ClinicalVocabularySearchInput{TRY(required_string(value, "query"))};
}

}  // namespace talvorin::domain::vocabulary::builtin
