// The built-in clinical vocabulary offered as suggestions while the clinician adds terms,
// and the search over it. Built once per speech language; read-only afterwards, so it may
// be shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::vocabulary::builtin {

inline constexpr std::size_t kMaxQueryChars = 128;
inline constexpr std::size_t kMaxSuggestions = 8;

enum class ClinicalCategory {
  Assessment,
  ClinicalConcept,
  Condition,
  Medical,
  Medication,
  MedicationBrand,
  Role,
  Service,
  Substance,
  Theorist,
  Therapy,
};
inline constexpr auto kClinicalCategoryWords = make_word_table<ClinicalCategory>(
    std::pair{ClinicalCategory::Assessment, "assessment"},
    std::pair{ClinicalCategory::ClinicalConcept, "clinical-concept"},
    std::pair{ClinicalCategory::Condition, "condition"}, std::pair{ClinicalCategory::Medical, "medical"},
    std::pair{ClinicalCategory::Medication, "medication"},
    std::pair{ClinicalCategory::MedicationBrand, "medication-brand"}, std::pair{ClinicalCategory::Role, "role"},
    std::pair{ClinicalCategory::Service, "service"}, std::pair{ClinicalCategory::Substance, "substance"},
    std::pair{ClinicalCategory::Theorist, "theorist"}, std::pair{ClinicalCategory::Therapy, "therapy"});
constexpr std::string_view as_str(ClinicalCategory category) { return kClinicalCategoryWords.word(category); }

struct ClinicalVocabularyQuery {
  std::string text;
  std::string identity;
  std::string skeleton;

  // Too long or not a single line is refused; a query too short to search gives none.
  static Result<std::optional<ClinicalVocabularyQuery>> parse(std::string_view text);
};

struct ClinicalVocabularySuggestion {
  std::string term;
  ClinicalCategory category = ClinicalCategory::ClinicalConcept;
  std::vector<std::string> aliases;

  friend bool operator==(const ClinicalVocabularySuggestion&, const ClinicalVocabularySuggestion&) = default;
  // The page sees the term and its category.
  nlohmann::ordered_json to_json() const;
};

struct BuiltinEntry {
  std::string term;
  ClinicalCategory category = ClinicalCategory::ClinicalConcept;
  std::vector<std::string> aliases;
  std::string identity;
  std::string skeleton;
};

class BuiltinVocabulary {
 public:
  explicit BuiltinVocabulary(std::vector<BuiltinEntry> entries) : entries_(std::move(entries)) {}

  // At most eight entries for the query, leaving out those whose identity or skeleton key
  // equals one of the clinician's forms; identity prefix, then skeleton prefix, then
  // containment, ties by identity key.
  std::vector<ClinicalVocabularySuggestion> suggest(const ClinicalVocabularyQuery& query,
                                                    const std::vector<std::string>& existing_forms) const;
  const std::vector<BuiltinEntry>& entries() const { return entries_; }

 private:
  std::vector<BuiltinEntry> entries_;
};

// The built-in vocabulary of a speech language, built once.
Result<const BuiltinVocabulary*> builtin_vocabulary(SpeechLanguage language);

}  // namespace talvorin::domain::vocabulary::builtin
