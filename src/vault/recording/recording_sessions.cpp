/*
 * Moves a recorded session between its stored states: a start inserts it as "Recording", an
 * interruption marks it, and finishing makes it "Audio ready". The database row is the only state
 * shared between calls, so the SQL conditions on `status` decide whether a change applies. Changes
 * of status run in audited transactions that write their activity event beside the row. Finishing
 * does its reading and decoding first and opens its transaction only for the results. The live
 * draft has its own path: it is written during or after the recording and checked again when read.
 */
#include "vault/recording/recording_sessions.hpp"

#include <algorithm>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/errors/recording_error.hpp"
#include "domain/errors/session_error.hpp"
#include "core/audio/seek_index.hpp"
#include "vault/audit/records_activity.hpp"
#include "vault/audited_write.hpp"
#include "vault/clients/clients.hpp"
#include "vault/consent/consent.hpp"
#include "vault/recording/media.hpp"
#include "vault/recording/recording.hpp"
#include "vault/row/blob_columns.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/session_changes.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::recording {
namespace ds = domain::session;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;

namespace {

WorkspaceError sessions_db_failure() { return WorkspaceError::from_database_failure(); }
WorkspaceError draft_unreadable() { return domain::to_workspace_error(domain::RecordingError::LiveDraftUnreadable); }

// Replaces the validator's error with the one that asks for an available session. Interrupting and
// aborting use it; finishing and the draft calls pass the validator's own error on.
Result<std::string> session_input(std::string_view text) {
  auto id = domain::validate_uuid_id(text, "Session ID");
  if (!id) return domain::fail(domain::SessionError::ChooseAvailable);
  return id;
}

// Inside an audited transaction: "Recording" becomes "Recording interrupted", with its event.
Status mark_interrupted(Connection& db, AuditHead& head, const std::string& id) {
  auto stmt = TRY(db.prepare_or_error(
      "UPDATE sessions SET status = 'Recording interrupted', interrupted = 1 WHERE id = ?1 AND status = 'Recording'"));
  stmt.bind(1, id);
  TRY_VOID(stmt.run());
  // No row changed means the session was not recording, so a repeated call succeeds and adds no
  // second event.
  if (db.changes() == 0) return {};
  return audit::record_activity(db, head, AuditEventKind::RecordingStopped, id);
}

// The stored stream from the start, through the chunked reader.
Result<std::vector<std::uint8_t>> rebuilt_seek_index(const std::shared_ptr<Vault>& vault, const std::string& media_id) {
  // Needed when the media object holds no seek index, as when the writer's `finish` did not
  // complete.
  auto reader = TRY(recording::media::open_media_reader(vault, media_id));
  core::audio::index::SeekIndexBuilder builder;
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    auto read = reader.read(buffer);
    if (!read) return std::unexpected(WorkspaceError::audio_unreadable());
    if (*read == 0) break;
    // Only the bytes just read are pushed; after a short read the rest of the buffer still holds
    // older data.
    TRY_VOID(builder.push(std::span(buffer).first(*read)));
  }
  return builder.finish_recovered();
}

// Checks an overview supplied by the caller before it is stored. The sample rate later divides the
// frame count, so zero must not pass, and a NaN peak fails both comparisons and is refused.
bool sound_overview(const core::audio::playback::AudioOverview& overview) {
  return overview.sample_rate != 0 && overview.peaks.size() == recording::media::kPeakCount &&
         std::all_of(overview.peaks.begin(), overview.peaks.end(), [](float p) { return p >= 0.0f && p <= 1.0f; });
}

}  // namespace

// Invalid input returns its validation error before a transaction is opened.
Result<ds::SessionRecord> create_recording(Vault& vault, const domain::recording::StartRecordingInput& input) {
  const auto request = TRY(input.validate());
  return create_recording(vault, request);
}

Result<ds::SessionRecord> create_recording(Vault& vault, const domain::recording::ValidatedStartRecording& request) {
  return with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<ds::SessionRecord> {
    {
      // Runs in the same transaction as the insert, so the check and the new "Recording" row
      // belong together. `EXISTS` yields one row in either case, which makes a missing row a
      // database failure and not a "no".
      auto busy = TRY(db.prepare_or_error(
          "SELECT EXISTS(SELECT 1 FROM sessions WHERE status = 'Recording' AND deleted_at IS NULL)"));
      if (!TRY(busy.next_row())) return std::unexpected(sessions_db_failure());
      if (TRY(row::integer(busy, 0)) != 0) return domain::fail(domain::RecordingError::RecordingRunning);
    }
    TRY_VOID(clients::require_session_client(db, request.client_id, ds::CaptureMode::Recorded));
    const std::string session_id = random_uuid_v4();
    const std::string media_id = random_uuid_v4();
    const std::string now = now_rfc3339();
    {
      // The media object comes first because the session row refers to it by `media_id`.
      TRY_VOID(recording::media::insert_empty_media(db, media_id, "Session recording", "recording", now));
      auto session = TRY(db.prepare_or_error(
          "INSERT INTO sessions (id, client_id, media_id, session_type, session_date, duration_seconds, status, "
          "source_name, capture_mode, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 'Recording', "
          "'Session recording', 'recorded', ?6, ?6)"));
      // Parameter 6 fills both `created_at` and `updated_at`, so a new session has equal times.
      session.bind(1, session_id).bind(2, request.client_id).bind(3, media_id).bind(4, ds::as_str(request.type));
      session.bind(5, request.date).bind(6, now);
      TRY_VOID(session.run());
    }
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::SessionCreated, session_id));
    const auto written =
        TRY(consent::append_initial_consents(db, vault.hooks(), session_id, request.consents,
                                             domain::consent::ConsentScope::Recording, now_unix_ms(), head));
    // The consent step hands back its own head; without this assignment the next event would be
    // recorded on the head from before the consents.
    head = written.head;
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::RecordingStarted, session_id));
    return sessions::query_single_session(db, session_id);
  });
}

// An ID that matches no recording session also returns success, since the update then changes
// nothing.
Status interrupt_recording(Vault& vault, std::string_view session_id) {
  const auto id = TRY(session_input(session_id));
  return with_audited_transaction(vault,
                                  [&](Connection& db, AuditHead& head) { return mark_interrupted(db, head, id); });
}

Status abort_recording_start(Vault& vault, std::string_view session_id) {
  const auto id = TRY(session_input(session_id));
  return with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Status {
    std::optional<std::string> media_id;
    {
      // A length of 0 means no checkpoint has stored bytes yet. The query also demands the
      // "Recording" status, so the deletes below need no condition beyond the ID.
      auto stmt = TRY(
          db.prepare_or_error("SELECT m.id FROM sessions s JOIN media_objects m ON m.id = s.media_id WHERE s.id = ?1 "
                              "AND s.status = 'Recording' AND m.source = 'recording' AND m.byte_len = 0"));
      stmt.bind(1, id);
      if (TRY(stmt.next_row())) media_id = TRY(row::text(stmt, 0));
    }
    // Either audio is already stored, which must be kept, or the session is not recording;
    // `mark_interrupted` handles both, doing nothing in the second case.
    if (!media_id) return mark_interrupted(db, head, id);
    // The session goes before the media object it refers to, the reverse of the order in
    // `create_recording`.
    auto session = TRY(db.prepare_or_error("DELETE FROM sessions WHERE id = ?1"));
    session.bind(1, id);
    TRY_VOID(session.run());
    auto object = TRY(db.prepare_or_error("DELETE FROM media_objects WHERE id = ?1"));
    object.bind(1, *media_id);
    TRY_VOID(object.run());
    return audit::record_activity(db, head, AuditEventKind::SessionDeleted, id);
  });
}

Status discard_recording(Vault& vault, std::string_view session_id) {
  const auto session = TRY(sessions::get_session(vault, session_id));
  // A running recording has to be interrupted before it can be discarded, and one that is "Audio
  // ready" is refused here.
  if (session.status != ds::SessionStatusLabel::RecordingInterrupted) {
    return domain::fail(domain::RecordingError::NotInterrupted);
  }
  return sessions::delete_session(vault, session.id);
}

// Settles the seek index, then the overview, then writes both with the new status. A supplied
// overview is checked and trimmed against the stored totals; otherwise the stored stream is
// decoded from the start.
Result<ds::SessionRecord> finish_recording_media(const std::shared_ptr<Vault>& vault, std::string_view session_id,
                                                 const std::optional<core::audio::playback::AudioOverview>& overview,
                                                 const std::optional<domain::recording::LiveTranscript>& live) {
  const auto id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  // A transcript that does not qualify gives no draft and does not stop the recording from being
  // finished.
  const auto draft = encode_live_draft(id, live);
  // A session already "Audio ready" fails here with a database failure; `AlreadyKept` below covers
  // a status that changes between this read and the transaction.
  const auto media_id = TRY(vault->with_connection([&](Connection& db) -> Result<std::string> {
    auto stmt = db.prepare(
        "SELECT media_id FROM sessions WHERE id = ?1 AND status IN ('Recording', 'Recording interrupted') "
        "AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(sessions_db_failure());
    stmt->bind(1, id);
    if (stmt->step() != SQLITE_ROW) return std::unexpected(sessions_db_failure());
    return row::text(*stmt, 0);
  }));
  const auto object = TRY(recording::media::get_media_object(*vault, media_id));
  // Stopped before its first save point: there is no audio to read, not unreadable audio.
  if (!overview && object.byte_len == 0) return domain::fail(domain::RecordingError::NothingRecorded);
  const auto seek_index = object.seek_index.empty() ? TRY(rebuilt_seek_index(vault, media_id)) : object.seek_index;

  core::audio::playback::AudioOverview described;
  if (overview) {
    if (!sound_overview(*overview)) return std::unexpected(WorkspaceError::audio_unreadable());
    // The running total includes the encoder's delay frames, which are not playable. With 480,000
    // frames and a delay of 1,024, `stored` is 478,976. The comparison keeps the unsigned
    // subtraction from wrapping when the delay is the larger.
    const std::uint64_t stored =
        object.pcm_frames > object.encoder_delay_frames ? object.pcm_frames - object.encoder_delay_frames : 0;
    described = *overview;
    // The smaller count wins, so audio the caller retained but the vault did not store adds no
    // length: an overview of 480,000 frames is cut to 478,976 in that case.
    described.frames = std::min(stored, overview->frames);
    if (described.frames == 0) return std::unexpected(WorkspaceError::audio_unreadable());
  } else {
    auto reader = TRY(recording::media::open_media_reader(vault, media_id));
    auto pcm = TRY(core::audio::playback::NativePcm::open_stored(
        std::make_unique<recording::media::VaultMediaReader>(std::move(reader)), object.encoder_delay_frames));
    described = TRY(pcm.overview());
  }
  const auto peaks = recording::media::encode_peaks(described.peaks);
  // Rounds up to whole seconds: 478,976 frames at 48,000 give (478,976 + 47,999) / 48,000 = 10.
  const std::uint64_t duration = (described.frames + described.sample_rate - 1) / described.sample_rate;

  return with_audited_transaction(*vault, [&](Connection& db, AuditHead& head) -> Result<ds::SessionRecord> {
    const std::string now = now_rfc3339();
    {
      // From here `pcm_frames` holds the described length in place of the writer's running total.
      auto stmt = TRY(db.prepare_or_error(
          "UPDATE media_objects SET pcm_frames = ?2, sample_rate = ?3, duration_seconds = ?4, peaks = ?5, "
          "seek_index = ?6, revision = revision + 1, updated_at = ?7 WHERE id = ?1"));
      stmt.bind(1, media_id).bind(2, static_cast<std::int64_t>(described.frames));
      stmt.bind(3, static_cast<std::int64_t>(described.sample_rate)).bind(4, static_cast<std::int64_t>(duration));
      row::bind_blob(stmt, 5, peaks);
      row::bind_blob(stmt, 6, seek_index);
      stmt.bind(7, now);
      TRY_VOID(stmt.run());
    }
    {
      // `COALESCE` keeps a draft that was saved earlier and takes the one passed in only where the
      // column is NULL. The status condition lets the change to "Audio ready" happen once.
      auto stmt =
          TRY(db.prepare_or_error("UPDATE sessions SET status = 'Audio ready', duration_seconds = ?2, interrupted = 0, "
                                  "revision = revision + 1, "
                                  "updated_at = ?3, live_draft = COALESCE(live_draft, ?4) "
                                  "WHERE id = ?1 AND status IN ('Recording', 'Recording interrupted')"));
      stmt.bind(1, id).bind(2, static_cast<std::int64_t>(duration)).bind(3, now);
      if (draft) {
        stmt.bind(4, *draft);
      } else {
        stmt.bind_null(4);
      }
      TRY_VOID(stmt.run());
      // No match means another call finished or removed the session after the first read, so this
      // one reports an error and records no event.
      if (db.changes() != 1) return domain::fail(domain::RecordingError::AlreadyKept);
    }
    // A session that was interrupted first already has this event from `mark_interrupted`.
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::RecordingStopped, id));
    return sessions::query_single_session(db, id);
  });
}

Result<domain::recording::LiveTranscript> get_live_draft(Vault& vault, std::string_view session_id) {
  const auto id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  const auto text = TRY(vault.with_connection([&](Connection& db) -> Result<std::string> {
    auto stmt = db.prepare("SELECT live_draft FROM sessions WHERE id = ?1 AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(sessions_db_failure());
    stmt->bind(1, id);
    const int rc = stmt->step();
    // A missing session and a session without a draft give the same "not ready" answer; other
    // result codes fall through to the database failure.
    if (rc == SQLITE_DONE || (rc == SQLITE_ROW && stmt->is_null(0))) {
      return domain::fail(domain::RecordingError::LiveTranscriptNotReady);
    }
    if (rc != SQLITE_ROW) return std::unexpected(sessions_db_failure());
    return row::text(*stmt, 0);
  }));
  // The size is tested before parsing, with the same limit as on saving.
  if (text.size() > kMaxLiveDraftBytes) return std::unexpected(draft_unreadable());
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::unexpected(draft_unreadable());
  auto transcript = domain::recording::LiveTranscript::from_json(json);
  // The draft carries its own session ID, and one that names another session is treated as
  // unreadable.
  if (!transcript || transcript->session_id != id) return std::unexpected(draft_unreadable());
  return std::move(*transcript);
}

Status save_live_draft(Vault& vault, const domain::recording::LiveTranscript& transcript) {
  const auto id = TRY(domain::validate_uuid_id(transcript.session_id, "Session ID"));
  const auto draft = encode_live_draft(id, transcript);
  // Success does not prove that a draft was stored: an empty, mismatched, unencodable or oversized
  // transcript ends here too.
  if (!draft) return {};
  return vault.with_write_connection([&](Connection& db) -> Status {
    // Keeping transcript text needs the transcription consent, a different scope from the one
    // checked for audio chunks.
    TRY_VOID(consent::runtime::require_scope_for_id(db, id, domain::consent::ConsentScope::TranscriptionAndAnalysis));
    // Replaces an earlier draft, unlike the `COALESCE` on finishing. Once the session has a
    // transcript that is not deleted, the update matches no row and the call still succeeds.
    // Status is not tested, so a draft can also arrive after the recording has stopped.
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE sessions SET live_draft = ?2 WHERE id = ?1 AND deleted_at IS NULL AND capture_mode = 'recorded' "
        "AND NOT EXISTS (SELECT 1 FROM transcripts WHERE session_id = ?1 AND deleted_at IS NULL)"));
    stmt.bind(1, id).bind(2, *draft);
    return stmt.run();
  });
}

}  // namespace talvorin::vault::recording
