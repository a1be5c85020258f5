// The sources a note's statements cite, as they read now: transcript lines with their
// corrections and recap sentences, resolved in groups, the lines around one cited line, and the
// workspace switch that shows or hides them (no revision: the last write wins). Reads take the
// connection lock and one read transaction; the switch takes the write lock first.
#pragma once

#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::notes::sources {

Result<domain::notes::NoteSourcesSettings> settings(Vault& vault);
Result<domain::notes::NoteSourcesSettings> save_settings(Vault& vault, bool show_sources);
// One group per requested group, in request order; a source that cannot be shown is stale.
Result<std::vector<domain::notes::NoteSourceGroup>> resolve_note_sources(
    Vault& vault, const domain::notes::NoteSourcesBatchInput& input);
Result<domain::notes::NoteSourceContext> note_source_context(Vault& vault,
                                                             const domain::notes::NoteSourceContextInput& input);

}  // namespace talvorin::vault::notes::sources
