// The sources a note's statements cite, as they read now: transcript lines with their
// corrections and recap sentences, resolved in groups, the lines around one cited line, and the
// workspace switch that shows or hides them (no revision: the last write wins). Reads take the
// connection lock and one read transaction; the switch takes the write lock first.
#pragma once

#include <vector>

#include "domain/notes/note_evidence.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::vault {
class Vault;
}

namespace talvorin::vault::note_sources {

Result<domain::note_evidence::NoteSourcesSettings> settings(Vault& vault);
Result<domain::note_evidence::NoteSourcesSettings> save_settings(Vault& vault, bool show_sources);
// One group per requested group, in request order; a source that cannot be shown is stale.
Result<std::vector<domain::note_evidence::NoteSourceGroup>> resolve_note_sources(
    Vault& vault, const domain::note_evidence::NoteSourcesBatchInput& input);
Result<domain::note_evidence::NoteSourceContext> note_source_context(
    Vault& vault, const domain::note_evidence::NoteSourceContextInput& input);

}  // namespace talvorin::vault::note_sources
