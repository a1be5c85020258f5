// Finalised notes: the working note a finalisation seals, the numbered immutable versions of a
// session (each with the SHA-256 of its stored document, checked on every full read), and
// finalising and amending. Connection-level functions run inside their caller's lock and
// transaction; the operations on `Vault` take its locks themselves. Finalising and amending are
// one audited write each; no version row is ever updated (the schema refuses it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/note_records.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/session/session_record.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::notes::versions {

// What a finalisation seals: the current draft, or a notes-only session's clinician notes.
struct WorkingNote {
  std::optional<std::int64_t> source_revision;
  std::optional<std::int64_t> source_speaker_revision;
  domain::notes::NoteFormat format;
  std::optional<std::string> source_created_at;
  domain::notes::summary::EditorNode document;
  std::int64_t revision = 0;
  std::optional<domain::notes::summary::SummarySourceKind> source_kind;
};

// The format of notes written without a draft: one prose section "Session notes".
domain::notes::NoteFormat session_notes_format();

Result<WorkingNote> working_note(Connection& connection, const domain::session::SessionRecord& session);
// The stored version, its digest verified before anything of it is parsed.
Result<domain::notes::NoteVersion> read_version(Connection& connection, std::string_view session_id,
                                                std::int64_t version);

// Newest first; digests are not checked here. The session must exist.
Result<std::vector<domain::notes::NoteVersionInfo>> query_note_versions(Connection& connection,
                                                                        std::string_view session_id);

Result<domain::notes::NoteVersion> get_note_version(Vault& vault, const domain::notes::NoteVersionInput& input);
// Newest first; digests are not checked here.
Result<std::vector<domain::notes::NoteVersionInfo>> list_note_versions(Vault& vault, std::string_view session_id);
Result<domain::notes::FinaliseNoteResult> finalise_note(Vault& vault, const domain::notes::NoteMutationInput& input);
Result<domain::session::SessionRecord> amend_note(Vault& vault, const domain::notes::NoteMutationInput& input);

}  // namespace talvorin::vault::notes::versions
