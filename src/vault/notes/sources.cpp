#include "vault/notes/sources.hpp"

#include "base/try.hpp"
#include "vault/audited_write.hpp"
#include "vault/row_read.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::note_sources {

using domain::note_evidence::NoteSourcesSettings;

Result<NoteSourcesSettings> settings(Vault& vault) {
  return vault.with_connection([](Connection& db) -> Result<NoteSourcesSettings> {
    auto stmt = TRY(db.prepare_or_error("SELECT show_note_sources FROM workspace_settings WHERE id=1"));
    if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    return NoteSourcesSettings{TRY(row::integer(stmt, 0)) != 0};
  });
}

Result<NoteSourcesSettings> save_settings(Vault& vault, bool show_sources) {
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead&) -> Result<NoteSourcesSettings> {
    auto stmt = TRY(tx.prepare_or_error("UPDATE workspace_settings SET show_note_sources=?1 WHERE id=1"));
    TRY_VOID(stmt.bind(1, std::int64_t{show_sources}).run());
    if (tx.changes() != 1) return std::unexpected(WorkspaceError::vault("Note source settings could not be saved."));
    return NoteSourcesSettings{show_sources};
  });
}

}  // namespace talvorin::vault::note_sources
