// What a finalised note teaches: the differences between its generated draft and the final
// text, recorded once per finalised version (traits and rules per section, wording pairs),
// then turned into offers when they recur; and the clinician's coverage reviews of rewritten
// action passages. Connection-level functions run inside their caller's transaction (the
// finalisation's audited write) and take no lock; saving a coverage review is an audited write
// of its own that records `learning_settings_changed`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/notes/learning/learning_inputs.hpp"
#include "domain/notes/note_format.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::notes::learning::finalisation {

// Every client, speaker and profile name, deleted and archived ones included.
Result<std::vector<std::string>> known_names(Connection& connection);
// One or two well-formed sources that the generated section cites and whose lines still exist.
Result<bool> valid_sources(Connection& connection, std::string_view session_id,
                           const std::vector<domain::notes::EvidenceSource>& sources,
                           const domain::notes::summary::EditorNode& generated, const domain::notes::NoteFormat& format,
                           std::string_view section_key);
// Wording pairs seen in three current finalised sessions become pending proposals.
Result<std::vector<std::string>> refresh_terms(Connection& connection);
// The new offer and proposal ids; an empty list whenever learning cannot use this note.
Result<std::vector<std::string>> record_finalisation(Connection& connection, std::string_view session_id,
                                                     std::int64_t version);

Status save_learning_coverage_review(Vault& vault, const domain::notes::learning::SaveCoverageReviewInput& input);

}  // namespace talvorin::vault::notes::learning::finalisation
