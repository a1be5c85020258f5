// Offering a word the clinician typed into a transcript correction as a pending suggestion
// of the speech vocabulary. Runs inside the caller's open transaction (the correction's
// audited write); takes no lock of its own.
#pragma once

#include <optional>

#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::vocabulary {

// At most this many approved and this many pending entries per kind.
inline constexpr std::int64_t kMaxEntriesPerState = 256;

// Stores the term as a pending suggestion and raises the vocabulary revision, unless the
// term is refused by its own check, one of its forms is already saved, or the list is full:
// then nothing is stored and none is returned.
Result<std::optional<domain::vocabulary::VocabularyEntry>> propose(
    Connection& tx, const domain::vocabulary::VocabularyTermInput& input);

}  // namespace talvorin::vault::vocabulary
