// The vocabulary commands' input records: a term with its aliases, an entry at a revision, and a
// search of the built-in clinical vocabulary, with their strict readers and checks. Values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::vocabulary {

struct ValidatedVocabularyTerm {
  std::string term;
  std::string key;  // identity key of the term
  std::vector<std::string> aliases;
  std::vector<std::string> alias_keys;
  friend bool operator==(const ValidatedVocabularyTerm&, const ValidatedVocabularyTerm&) = default;
};

struct VocabularyTermInput {
  std::string term;
  std::vector<std::string> aliases;

  static Result<VocabularyTermInput> from_json(const nlohmann::json& value);
  Result<ValidatedVocabularyTerm> validate() const;
};

struct ValidatedVocabularyEntry {
  std::string id;
  std::int64_t expected_revision = 0;
};

struct VocabularyEntryInput {
  std::string id;
  std::int64_t expected_revision = 0;

  static Result<VocabularyEntryInput> from_json(const nlohmann::json& value);
  Result<ValidatedVocabularyEntry> validate() const;
};

}  // namespace talvorin::domain::vocabulary

namespace talvorin::domain::vocabulary::builtin {

struct ClinicalVocabularySearchInput {
  std::string query;
  static Result<ClinicalVocabularySearchInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::vocabulary::builtin
