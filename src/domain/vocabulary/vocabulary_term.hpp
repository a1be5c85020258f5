// The rules of one vocabulary term or alias, the page's term and entry inputs, and the
// words a transcript correction introduces (offered as vocabulary candidates).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::vocabulary {

inline constexpr std::size_t kMaxTermChars = 128;
inline constexpr std::size_t kMaxAliases = 8;

// Single line of at most 128 characters, at least two characters with a letter or digit; trimmed.
Result<std::string> validate_term(std::string_view text);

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

// The words of `new_text` that `previous_text` did not have, in order, each once.
std::vector<std::string> correction_candidates(std::string_view previous_text, std::string_view new_text);

}  // namespace talvorin::domain::vocabulary
