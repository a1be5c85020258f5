// The workspace switch that shows or hides the sources of a drafted note's statements. It has
// no revision: the last write wins. Both functions take the vault's locks themselves.
#pragma once

#include "domain/notes/note_evidence.hpp"
#include "ipc/workspace_error.hpp"

namespace talvorin::vault {
class Vault;
}

namespace talvorin::vault::note_sources {

Result<domain::note_evidence::NoteSourcesSettings> settings(Vault& vault);
Result<domain::note_evidence::NoteSourcesSettings> save_settings(Vault& vault, bool show_sources);

}  // namespace talvorin::vault::note_sources
