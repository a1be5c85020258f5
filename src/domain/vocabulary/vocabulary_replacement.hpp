// A recognised phrase the speech engine replaced by one of the clinician's approved terms: the
// record the worker sends (protocol/transcription.hpp), kept as it came, with the checks the
// domain holds it to. The only source is the clinician's own vocabulary.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "protocol/limits.hpp"
#include "protocol/transcription.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::domain::vocabulary {

inline constexpr std::string_view kClinicianSource = protocol::kVocabularySource[0].second;
inline constexpr std::size_t kMaxOriginalChars = protocol::kMaxWordScalars;

using VocabularyReplacementSource = protocol::VocabularySource;
using VocabularyReplacement = protocol::VocabularyReplacement;

// Exactly `source`, `original` and `term`.
Result<VocabularyReplacement> replacement_from_json(const nlohmann::json& value);
nlohmann::ordered_json to_json(const VocabularyReplacement& replacement);

// The original is a clean single line already in its cleaned form, the term an
// already-cleaned vocabulary term.
Status validate(const VocabularyReplacement& replacement);

}  // namespace talvorin::domain::vocabulary
