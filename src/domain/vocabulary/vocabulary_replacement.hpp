// A recognised phrase the speech engine replaced by one of the clinician's approved terms.
// The only source is the clinician's own vocabulary.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "protocol/limits.hpp"

namespace talvorin::domain::vocabulary {

inline constexpr std::string_view kClinicianSource = "clinician";
inline constexpr std::size_t kMaxOriginalChars = protocol::kMaxWordScalars;

enum class VocabularyReplacementSource { Clinician };

struct VocabularyReplacement {
  VocabularyReplacementSource source = VocabularyReplacementSource::Clinician;
  std::string original;
  std::string term;

  friend bool operator==(const VocabularyReplacement&, const VocabularyReplacement&) = default;

  // Exactly `source`, `original` and `term`.
  static Result<VocabularyReplacement> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;

  // The original is a clean single line already in its cleaned form, the term an
  // already-cleaned vocabulary term.
  Status validate() const;
};

}  // namespace talvorin::domain::vocabulary
