#include "vault/workspace/settings.hpp"

#include <algorithm>
#include <limits>

#include "domain/identifier.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/errors/notes_settings_error.hpp"
#include "domain/errors/vocabulary_error.hpp"
#include "domain/workspace/workspace_inputs.hpp"
#include "vault/workspace/note_formats.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::workspace {

namespace ws = domain::workspace;

Result<ws::WorkspaceSettings> query_settings(Connection& connection) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT profile_name, profile_role, default_session_type, default_language, default_speakers, "
      "default_note_format, revision, updated_at FROM workspace_settings WHERE id = 1 AND deleted_at IS NULL"));
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  ws::WorkspaceSettings settings;
  settings.profile.name = stmt.text(0);
  settings.profile.role = stmt.text(1);
  settings.session_defaults.type = TRY(domain::session::parse_stored_session_type(stmt.text(2)));
  if (stmt.text(3) != "en") return domain::fail(domain::VocabularyError::LanguageUnsupported);
  settings.session_defaults.speakers = TRY(ws::parse_stored_expected_speakers(stmt.text(4)));
  settings.note_defaults.format_id = stmt.text(5);
  settings.revision = stmt.integer(6);
  settings.updated_at = stmt.text(7);
  return settings;
}

Status require_note_format(Connection& connection, std::string_view format_id) {
  if (format_id == domain::notes::kNotesFormatId) return {};
  TRY_VOID(note_formats::read(connection, format_id));
  return {};
}

Result<ws::WorkspaceSettings> read_settings(Vault& vault) {
  return vault.with_connection([](Connection& db) { return query_settings(db); });
}

Result<ws::WorkspaceSettings> save_settings(Vault& vault, const ws::SaveWorkspaceSettings& input) {
  const auto valid = TRY(input.validate());
  return vault.with_write_connection([&](Connection& db) -> Result<ws::WorkspaceSettings> {
    TRY_VOID(require_note_format(db, valid.format_id));
    auto current = TRY(db.prepare_or_error(
        "SELECT revision, profile_name FROM workspace_settings WHERE id = 1 AND deleted_at IS NULL"));
    if (!TRY(current.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    const std::int64_t revision = current.integer(0);
    const std::string profile_name = current.text(1);
    if (revision != valid.expected_revision) return std::unexpected(WorkspaceError::conflict(kSettingsChangedMessage));
    if (revision == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(WorkspaceError::conflict(kSettingsChangedMessage));
    }
    const std::string now = now_rfc3339();
    auto update = TRY(db.prepare_or_error(
        "UPDATE workspace_settings SET profile_role = ?1, default_session_type = ?2, default_language = 'en', "
        "default_speakers = ?3, default_note_format = ?4, revision = ?5, updated_at = ?6 WHERE id = 1"));
    update.bind(1, valid.role)
        .bind(2, domain::session::as_str(valid.session_defaults.type))
        .bind(3, ws::as_str(valid.session_defaults.speakers))
        .bind(4, valid.format_id)
        .bind(5, revision + 1)
        .bind(6, now);
    TRY_VOID(update.run());
    ws::WorkspaceSettings saved;
    saved.profile = {profile_name, valid.role};
    saved.session_defaults = valid.session_defaults;
    saved.note_defaults.format_id = valid.format_id;
    saved.revision = revision + 1;
    saved.updated_at = now;
    return saved;
  });
}

Result<NotesSettings> notes_settings(Vault& vault) {
  return vault.with_connection([](Connection& db) -> Result<NotesSettings> {
    auto stmt = TRY(db.prepare_or_error(
        "SELECT voice_dictation, revision FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
    if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    return NotesSettings{stmt.integer(0) != 0, stmt.integer(1)};
  });
}

Result<NotesSettings> save_notes_settings(Vault& vault, std::int64_t expected_revision, bool voice_dictation) {
  if (expected_revision < 1) return domain::fail(domain::NotesSettingsError::RevisionMissing);
  if (expected_revision == std::numeric_limits<std::int64_t>::max()) {
    return domain::fail(domain::NotesSettingsError::RevisionMoved);
  }
  return vault.with_write_connection([&](Connection& db) -> Result<NotesSettings> {
    auto update =
        TRY(db.prepare_or_error("UPDATE workspace_settings SET voice_dictation=?1,revision=?2,updated_at=?3 "
                                "WHERE id=1 AND deleted_at IS NULL AND revision=?4"));
    update.bind(1, std::int64_t{voice_dictation ? 1 : 0})
        .bind(2, expected_revision + 1)
        .bind(3, now_rfc3339())
        .bind(4, expected_revision);
    TRY_VOID(update.run());
    if (db.changes() != 1) return std::unexpected(WorkspaceError::conflict(kSettingsChangedMessage));
    return NotesSettings{voice_dictation, expected_revision + 1};
  });
}

Result<std::optional<ws::WorkspaceSettings>> sync_profile_name(Vault& vault, std::string_view display_name) {
  const auto name = ws::account_profile_name(display_name);
  if (!name) return std::optional<ws::WorkspaceSettings>{};
  return vault.with_write_connection([&](Connection& db) -> Result<std::optional<ws::WorkspaceSettings>> {
    auto current = TRY(db.prepare_or_error(
        "SELECT profile_name, revision FROM workspace_settings WHERE id = 1 AND deleted_at IS NULL"));
    if (!TRY(current.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    // An unchanged name ends the transaction without a write (the commit has nothing to do).
    if (current.text(0) == *name) return std::optional<ws::WorkspaceSettings>{};
    const std::int64_t revision = current.integer(1);
    if (revision == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(WorkspaceError::conflict(kSettingsChangedMessage));
    }
    auto update = TRY(db.prepare_or_error(
        "UPDATE workspace_settings SET profile_name = ?1, revision = ?2, updated_at = ?3 WHERE id = 1"));
    update.bind(1, *name).bind(2, revision + 1).bind(3, now_rfc3339());
    TRY_VOID(update.run());
    return std::optional<ws::WorkspaceSettings>{TRY(query_settings(db))};
  });
}

namespace {

constexpr std::string_view kSettingsTable = R"sql(
CREATE TABLE workspace_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  profile_name TEXT NOT NULL,
  profile_role TEXT NOT NULL,
  default_session_type TEXT NOT NULL,
  default_language TEXT NOT NULL,
  default_speakers TEXT NOT NULL,
  default_note_format TEXT NOT NULL DEFAULT 'summary',
  vocabulary_revision INTEGER NOT NULL DEFAULT 0 CHECK (vocabulary_revision >= 0),
  note_terminology_revision INTEGER NOT NULL DEFAULT 0 CHECK (note_terminology_revision >= 0),
  assistant_scope TEXT NOT NULL DEFAULT 'workspace_only' CHECK (assistant_scope IN ('workspace_only', 'workspace_and_general')),
  voice_dictation INTEGER NOT NULL DEFAULT 1 CHECK (voice_dictation IN (0,1)),
  voice_setup_skipped INTEGER NOT NULL DEFAULT 0 CHECK (voice_setup_skipped IN (0,1)),
  client_voice_recognition INTEGER NOT NULL DEFAULT 1 CHECK (client_voice_recognition IN (0,1)),
  show_note_sources INTEGER NOT NULL DEFAULT 0 CHECK (show_note_sources IN (0,1)),
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
)sql";

}  // namespace

// The settings row's table; created by opening::initialize in its order.
Status initialize(Connection& connection) { return connection.exec_or_error(kSettingsTable); }

}  // namespace talvorin::vault::workspace
