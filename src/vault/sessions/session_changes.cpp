/*
 * Creates, archives, restores and deletes sessions by checking the current row and then writing to
 * it on the same connection, so a refused check returns before the session row is touched.
 * Creation and deletion run through with_audited_transaction and add an activity record to the
 * audit head they are given, while archive and restore use with_write_connection and record none
 * here. Archive and delete first pass the mood and summary guards and refuse a session that is
 * recording or transcribing. Deletion also removes learned voice samples and media, and does its
 * storage upkeep after the transaction has succeeded.
 */
#include "vault/sessions/session_changes.hpp"
#include "vault/voice/removal.hpp"
#include "vault/voice/store.hpp"

#include <optional>
#include <string>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/errors/session_error.hpp"
#include "vault/audit/records_activity.hpp"
#include "vault/audited_write.hpp"
#include "vault/clients/clients.hpp"
#include "vault/storage_upkeep.hpp"
#include "vault/row/row_read.hpp"
#include "vault/run_guards.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::sessions {
namespace ds = domain::session;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;
namespace {

// The changes below report a missing or soft-deleted row as "no longer exists", a different error
// from the "not found" of the plain lookups.
WorkspaceError session_gone() { return domain::to_workspace_error(domain::SessionError::NoLongerExists); }

Result<std::string> session_id_input(std::string_view text) { return domain::validate_uuid_id(text, "Session ID"); }

// While one of these two states holds, archive and delete are refused.
bool running(ds::SessionStatusLabel status) {
  return status == ds::SessionStatusLabel::Recording || status == ds::SessionStatusLabel::Transcribing;
}

// The mood guard runs first and its error wins; the summary guard is asked once mood lets the
// change through. The verb is handed to both.
Status guard_session(Connection& db, std::string_view id, std::string_view verb) {
  TRY_VOID(mood::guard_session(db, id, verb));
  return notes::summary::guard_session(db, id, verb);
}

}  // namespace

Result<ds::SessionRecord> create_notes_session(Vault& vault, const ds::CreateNotesSessionInput& input) {
  // Input is validated before the transaction opens, so bad input costs no write. From here on the
  // checked copy is used, not the raw input.
  const auto checked = TRY(input.validate());
  return with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<ds::SessionRecord> {
    // The client is checked inside the transaction, so the check and the insert see the same
    // state.
    TRY_VOID(clients::require_session_client(db, checked.client_id, ds::CaptureMode::NotesOnly));
    const std::string id = random_uuid_v4();
    const std::string now = now_rfc3339();
    // The table demands a NULL media_id exactly when capture_mode is 'notes', so these two values
    // belong together. Both timestamps take ?5 and start out equal.
    auto stmt = TRY(db.prepare_or_error(
        "INSERT INTO sessions (id, client_id, media_id, capture_mode, session_type, session_date, duration_seconds, "
        "status, source_name, created_at, updated_at) VALUES (?1, ?2, NULL, 'notes', ?3, ?4, 0, 'Notes draft', '', ?5, "
        "?5)"));
    stmt.bind(1, id).bind(2, checked.client_id).bind(3, ds::as_str(checked.type)).bind(4, checked.date).bind(5, now);
    TRY_VOID(stmt.run());
    auto record = TRY(query_single_session(db, id));
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::SessionCreated, id));
    return record;
  });
}

Result<ds::SessionRecord> archive_session(Vault& vault, std::string_view session_id) {
  const auto id = TRY(session_id_input(session_id));
  return vault.with_write_connection([&](Connection& db) -> Result<ds::SessionRecord> {
    TRY_VOID(guard_session(db, id, "archiving"));
    std::string status;
    {
      auto stmt = TRY(db.prepare_or_error("SELECT status FROM sessions WHERE id = ?1 AND deleted_at IS NULL"));
      stmt.bind(1, id);
      if (!TRY(stmt.next_row())) return std::unexpected(session_gone());
      status = TRY(row::text(stmt, 0));
    }
    // Tested on the stored text, ahead of the running check, so that audio still being prepared
    // gets its own message.
    if (status == "Importing") return domain::fail(domain::SessionError::PreparingAudio);
    // Just the status label is needed here, so no failure reason is read and the interrupted flag
    // is passed as false.
    const auto state = TRY(lifecycle_state(status, std::nullopt, false));
    if (running(state.status)) {
      return domain::fail(domain::SessionError::BusyBeforeArchive);
    }
    // COALESCE keeps the first archive time. A session archived at 10:00 and again at 11:00 still
    // shows 10:00, while updated_at moves to 11:00 and the revision goes up both times.
    auto stmt =
        TRY(db.prepare_or_error("UPDATE sessions SET archived_at = COALESCE(archived_at, ?1), archived_with_client = "
                                "0, revision = revision + 1, "
                                "updated_at = ?1 WHERE id = ?2"));
    stmt.bind(1, now_rfc3339()).bind(2, id);
    TRY_VOID(stmt.run());
    return query_single_session(db, id);
  });
}

Result<ds::SessionRecord> restore_session(Vault& vault, std::string_view session_id) {
  const auto id = TRY(session_id_input(session_id));
  return vault.with_write_connection([&](Connection& db) -> Result<ds::SessionRecord> {
    std::string client_id;
    std::optional<std::string> client_archived_at;
    {
      // Archived sessions and clients match too, since just the session's deleted_at is tested.
      // The client's archive time decides whether the client must be restored as well.
      auto stmt = TRY(db.prepare_or_error(
          "SELECT c.id AS client_id, c.archived_at FROM sessions s JOIN clients c ON c.id = s.client_id "
          "WHERE s.id = ?1 AND s.deleted_at IS NULL"));
      stmt.bind(1, id);
      if (!TRY(stmt.next_row())) return std::unexpected(session_gone());
      client_id = TRY(row::text(stmt, 0));
      client_archived_at = TRY(row::optional_text(stmt, 1));
    }
    const std::string now = now_rfc3339();
    // An active session should not sit under an archived client, so the client is brought back
    // first. Its other sessions are not changed by this statement.
    if (client_archived_at) {
      auto stmt = TRY(db.prepare_or_error(
          "UPDATE clients SET archived_at = NULL, revision = revision + 1, updated_at = ?1 WHERE id = ?2"));
      stmt.bind(1, now).bind(2, client_id);
      TRY_VOID(stmt.run());
    }
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE sessions SET archived_at = NULL, archived_with_client = 0, revision = revision + 1, updated_at = ?1 "
        "WHERE id = ?2"));
    stmt.bind(1, now).bind(2, id);
    TRY_VOID(stmt.run());
    return query_single_session(db, id);
  });
}

Status delete_session(Vault& vault, std::string_view session_id) {
  const auto id = TRY(session_id_input(session_id));
  // The lambda returns whether the session had media, which the steps after the transaction need.
  const auto had_media = with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<bool> {
    TRY_VOID(guard_session(db, id, "deleting"));
    std::string status;
    std::optional<std::string> media_id;
    {
      auto stmt =
          TRY(db.prepare_or_error("SELECT status, media_id FROM sessions WHERE id = ?1 AND deleted_at IS NULL"));
      stmt.bind(1, id);
      if (!TRY(stmt.next_row())) return std::unexpected(session_gone());
      status = TRY(row::text(stmt, 0));
      media_id = TRY(row::optional_text(stmt, 1));
    }
    const auto state = TRY(lifecycle_state(status, std::nullopt, false));
    if (running(state.status)) {
      return domain::fail(domain::SessionError::BusyBeforeDelete);
    }
    {
      // The voices learned from the session go first, with the rules that keep profiles and
      // decisions consistent; the cascade alone would leave emptied profiles behind.
      const auto uuid = domain::Uuid::parse(id);
      if (!uuid) return std::unexpected(session_gone());
      // Removing the samples yields a new audit head. It must replace the old one, because the
      // deletion is recorded further down on top of it.
      head = TRY(voice::remove_source_samples(db, voice::SampleSource{voice::SampleSource::Kind::Session, *uuid, {}},
                                              std::nullopt, now_unix_ms(), head))
                 .head;
      auto stmt = TRY(db.prepare_or_error("DELETE FROM sessions WHERE id = ?1"));
      stmt.bind(1, id);
      TRY_VOID(stmt.run());
    }
    // The session row refers to the media object without a cascade, so it has to go before the
    // object. The chunks are deleted ahead of the object they belong to.
    if (media_id) {
      auto chunks = TRY(db.prepare_or_error("DELETE FROM media_chunks WHERE media_id = ?1"));
      chunks.bind(1, *media_id);
      TRY_VOID(chunks.run());
      auto object = TRY(db.prepare_or_error("DELETE FROM media_objects WHERE id = ?1"));
      object.bind(1, *media_id);
      TRY_VOID(object.run());
    }
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::SessionDeleted, id));
    return media_id.has_value();
  });
  // This tests whether the transaction failed, not whether there was media; the flag itself is
  // read through *had_media below.
  if (!had_media) return std::unexpected(had_media.error());
  // Reached once the deletion has succeeded, with or without media, since notes and other text
  // were removed too.
  scrub_journal(vault);
  if (*had_media) {
    vault.clear_playback();
    maintain_media_storage(vault);
  }
  return {};
}

}  // namespace talvorin::vault::sessions
