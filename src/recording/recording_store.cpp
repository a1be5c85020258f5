/*
 * Keeps the database rows of a recording in step with its life, from start to playable audio. A
 * session row and a media row are created together; the session then moves from 'Recording' to
 * 'Audio ready', directly or by way of 'Recording interrupted'. Audio chunks are only read here,
 * to learn whether sound was stored or how much of it is complete. Starting and finishing run in
 * audited transactions and record an activity, while the abort, interrupt and draft writes use a
 * plain write connection and record none.
 */
#include "recording/recording_store.hpp"

#include <chrono>
#include <cstring>
#include <string>

#include "base/try.hpp"
#include "domain/audit.hpp"
#include "domain/consent_rules.hpp"
#include "vault/audited_write.hpp"
#include "vault/clients.hpp"
#include "vault/consent.hpp"
#include "vault/records_activity.hpp"
#include "vault/row_read.hpp"
#include "vault/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::recording::store {

namespace dc = domain::consent;
namespace ds = domain::session;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;
using vault::Connection;

namespace {

// Stored as the new media row's chunk_size. Reading back does not depend on it, because
// stored_packets takes each blob's own length.
constexpr std::int64_t kChunkBytes = 65'536;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct RecordingRow {
  std::string status;
  std::string media_id;
  std::string client_id;
};

// Gives an empty optional, not an error, when the session is absent, marked deleted or has no
// media; callers decide what that means.
Result<std::optional<RecordingRow>> recording_row(Connection& db, std::string_view session_id) {
  auto stmt = TRY(db.prepare_or_error(
      "SELECT status, media_id, client_id FROM sessions WHERE id = ?1 AND deleted_at IS NULL AND media_id IS NOT NULL"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return std::optional<RecordingRow>{};
  return std::optional<RecordingRow>(RecordingRow{TRY(vault::row::text(stmt, 0)), TRY(vault::row::text(stmt, 1)),
                                                  TRY(vault::row::text(stmt, 2))});
}

struct StoredPackets {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // up to the end of the last complete packet
};

// Walks the ADTS headers of the stored chunks in order.
Result<StoredPackets> stored_packets(Connection& db, std::string_view media_id) {
  auto stmt = TRY(db.prepare_or_error("SELECT data FROM media_chunks WHERE media_id = ?1 ORDER BY chunk_index"));
  stmt.bind(1, media_id);
  // The chunks are joined before parsing because a packet may begin in one chunk and end in the
  // next. This holds the whole recording in memory.
  std::vector<std::uint8_t> bytes;
  while (TRY(stmt.next_row())) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.handle(), 0));
    const int size = sqlite3_column_bytes(stmt.handle(), 0);
    if (data != nullptr && size > 0) bytes.insert(bytes.end(), data, data + size);
  }
  StoredPackets stored;
  std::size_t at = 0;
  // Seven bytes is the shortest ADTS header. The mask 0xF6 tests the last four sync bits and the
  // two layer bits, which must be zero, and ignores the MPEG version and checksum flags. Since at
  // never passes the end, the subtraction can't wrap.
  while (bytes.size() - at >= 7 && bytes[at] == 0xFF && (bytes[at + 1] & 0xF6) == 0xF0) {
    // The packet length is 13 bits spread over three bytes and includes the header. Bytes 0x80,
    // 0x2E, 0x7F give 0 + 368 + 3 = 371.
    const std::size_t length = ((bytes[at + 3] & 0x3U) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
    // A length under 7 can't cover its own header, and zero would loop forever. A length past the
    // end means the last packet was cut short, so the walk stops before it.
    if (length < 7 || length > bytes.size() - at) break;
    at += length;
    ++stored.packets;
  }
  stored.bytes = at;
  return stored;
}

WorkspaceError session_gone() { return WorkspaceError::not_found("Session no longer exists."); }

std::string peaks_blob(const std::vector<float>& peaks) {
  std::string bytes(peaks.size() * 4, '\0');
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &peaks[i], 4);
    for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

}  // namespace

Result<ds::SessionRecord> create_recording(vault::Vault& vault, const domain::recording::ValidatedStartRecording& input) {
  return vault::with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<ds::SessionRecord> {
    TRY_VOID(vault::clients::require_session_client(db, input.client_id, ds::CaptureMode::Recorded));
    {
      // Only one session may be in 'Recording' at a time, across all clients. The check sits in
      // the same transaction as the inserts below, so an existing recording is refused before
      // anything is written.
      auto busy = TRY(db.prepare_or_error(
          "SELECT EXISTS(SELECT 1 FROM sessions WHERE status = 'Recording' AND deleted_at IS NULL)"));
      if (TRY(busy.next_row()) && busy.integer(0) != 0) {
        return std::unexpected(WorkspaceError::conflict("Finish the current recording first."));
      }
    }
    const std::string session_id = vault::random_uuid_v4();
    const std::string media_id = vault::random_uuid_v4();
    const std::string now = vault::now_rfc3339();
    // The row starts with no bytes and no duration; finish_recording_media fills in the duration
    // later. The 48000 Hz rate set here is the one its duration arithmetic assumes.
    auto media = TRY(db.prepare_or_error(
        "INSERT INTO media_objects (id, source_name, byte_len, chunk_size, sha256, duration_seconds, sample_rate, "
        "channels, codec, source, created_at, updated_at) VALUES (?1, ?2, 0, ?3, '', 0, 48000, 1, 'aac_adts', "
        "'recording', ?4, ?4)"));
    media.bind(1, media_id).bind(2, kRecordingSourceName).bind(3, kChunkBytes).bind(4, now);
    TRY_VOID(media.run());
    auto session = TRY(db.prepare_or_error(
        "INSERT INTO sessions (id, client_id, media_id, capture_mode, session_type, session_date, duration_seconds, "
        "status, source_name, created_at, updated_at) VALUES (?1, ?2, ?3, 'recorded', ?4, ?5, 0, 'Recording', ?6, ?7, ?7)"));
    session.bind(1, session_id)
        .bind(2, input.client_id)
        .bind(3, media_id)
        .bind(4, ds::as_str(input.type))
        .bind(5, input.date)
        .bind(6, kRecordingSourceName)
        .bind(7, now);
    TRY_VOID(session.run());
    const auto consents = TRY(vault::consent::append_initial_consents(db, session_id, input.consents,
                                                                      dc::ConsentScope::Recording, now_ms(), head));
    // Appending the consents moves the audit head on, so the new head must be taken over before
    // the activity is recorded; the start event then follows the consents in the chain.
    head = consents.head;
    TRY_VOID(vault::record_activity(db, head, AuditEventKind::RecordingStarted, session_id));
    return vault::sessions::query_single_session(db, session_id);
  });
}

// Undoes a start in one of two ways. If any chunk was stored, the session is kept and marked
// interrupted, so the audio can still be finished; otherwise its rows are deleted. A session that
// can't be found counts as already undone and succeeds.
Status abort_recording_start(vault::Vault& vault, std::string_view session_id) {
  return vault.with_write_connection([&](Connection& db) -> Status {
    auto row = TRY(recording_row(db, session_id));
    if (!row) return {};
    auto stored = TRY(db.prepare_or_error("SELECT EXISTS(SELECT 1 FROM media_chunks WHERE media_id = ?1)"));
    stored.bind(1, row->media_id);
    const bool has_audio = TRY(stored.next_row()) && stored.integer(0) != 0;
    if (has_audio) {
      auto mark = TRY(db.prepare_or_error(
          "UPDATE sessions SET status = 'Recording interrupted', interrupted = 1, revision = revision + 1, "
          "updated_at = ?1 WHERE id = ?2 AND status = 'Recording'"));
      mark.bind(1, vault::now_rfc3339()).bind(2, session_id);
      return mark.run();
    }
    // Rows that name another row go before the row they name: consents hold the session's id, and
    // the session holds the media id. The media id was read at the start, so it is still known
    // once the session is gone.
    auto consents = TRY(db.prepare_or_error("DELETE FROM consent_records WHERE session_id = ?1"));
    consents.bind(1, session_id);
    TRY_VOID(consents.run());
    auto session = TRY(db.prepare_or_error("DELETE FROM sessions WHERE id = ?1"));
    session.bind(1, session_id);
    TRY_VOID(session.run());
    auto media = TRY(db.prepare_or_error("DELETE FROM media_objects WHERE id = ?1"));
    media.bind(1, row->media_id);
    return media.run();
  });
}

// The status condition limits this to a running recording: a repeated call, or one after
// finishing, leaves the status and revision as they are.
Status interrupt_recording(vault::Vault& vault, std::string_view session_id) {
  return vault.with_write_connection([&](Connection& db) -> Status {
    auto mark = TRY(db.prepare_or_error(
        "UPDATE sessions SET status = 'Recording interrupted', interrupted = 1, revision = revision + 1, "
        "updated_at = ?1 WHERE id = ?2 AND status = 'Recording' AND deleted_at IS NULL"));
    mark.bind(1, vault::now_rfc3339()).bind(2, session_id);
    return mark.run();
  });
}

// Completes a recording along one of two paths. With an overview, the frame count already stored
// in the media row is used and the peaks are saved; without one, the count is rebuilt from the
// stored packets.
Result<ds::SessionRecord> finish_recording_media(vault::Vault& vault, std::string_view session_id,
                                                 const std::optional<AudioOverview>& overview,
                                                 const std::optional<domain::recording::LiveTranscript>& live) {
  return vault::with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<ds::SessionRecord> {
    auto row = TRY(recording_row(db, session_id));
    // An interrupted recording may still be finished, but one that is already 'Audio ready' gets
    // the same "no longer exists" error as a missing session.
    if (!row || (row->status != "Recording" && row->status != "Recording interrupted")) {
      return std::unexpected(session_gone());
    }
    std::int64_t frames = 0;
    if (overview) {
      auto stmt = TRY(db.prepare_or_error("SELECT pcm_frames FROM media_objects WHERE id = ?1"));
      stmt.bind(1, row->media_id);
      if (!TRY(stmt.next_row())) return std::unexpected(session_gone());
      frames = stmt.integer(0);
    } else {
      // An interrupted stream may end inside a packet: only its complete packets count.
      const auto stored = TRY(stored_packets(db, row->media_id));
      // Each packet is counted as 1,024 frames, so 100 packets give 102,400 frames, about 2.13
      // seconds.
      frames = static_cast<std::int64_t>(stored.packets * 1'024);
      // byte_len now ends at the last complete packet. The chunks keep any partial tail, so
      // readers must respect byte_len.
      auto trim = TRY(db.prepare_or_error("UPDATE media_objects SET pcm_frames = ?1, byte_len = ?2 WHERE id = ?3"));
      trim.bind(1, frames).bind(2, static_cast<std::int64_t>(stored.bytes)).bind(3, row->media_id);
      TRY_VOID(trim.run());
    }
    if (frames <= 0) return std::unexpected(WorkspaceError::audio_unreadable());
    // Rounds up to whole seconds: 48,000 frames give 1, 48,001 give 2, and even a single frame
    // gives 1.
    const std::int64_t duration = (frames + 47'999) / 48'000;
    const std::string now = vault::now_rfc3339();
    // A null second parameter leaves peaks that are already stored untouched.
    auto media = TRY(db.prepare_or_error(
        "UPDATE media_objects SET sample_rate = 48000, duration_seconds = ?1, peaks = CASE WHEN ?2 IS NULL THEN peaks "
        "ELSE ?2 END, revision = revision + 1, updated_at = ?3 WHERE id = ?4"));
    media.bind(1, duration);
    if (overview) {
      const std::string blob = peaks_blob(overview->peaks);
      // SQLITE_TRANSIENT makes SQLite take its own copy. It is needed because blob is destroyed at
      // the end of this block, before the statement runs.
      sqlite3_bind_blob(media.handle(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    } else {
      media.bind_null(2);
    }
    media.bind(3, now).bind(4, row->media_id);
    TRY_VOID(media.run());
    std::optional<std::string> draft;
    // A live transcript without lines is treated as no draft.
    if (live && !live->lines.empty()) draft = live->to_json().dump();
    // COALESCE keeps a draft that is already stored; the one passed in is used only when the
    // column is null.
    auto session = TRY(db.prepare_or_error(
        "UPDATE sessions SET status = 'Audio ready', interrupted = 0, duration_seconds = ?1, "
        "live_draft = COALESCE(live_draft, ?2), revision = revision + 1, updated_at = ?3 WHERE id = ?4"));
    session.bind(1, duration);
    if (draft) {
      session.bind(2, *draft);
    } else {
      session.bind_null(2);
    }
    session.bind(3, now).bind(4, session_id);
    TRY_VOID(session.run());
    TRY_VOID(vault::record_activity(db, head, AuditEventKind::RecordingStopped, session_id));
    return vault::sessions::query_single_session(db, session_id);
  });
}

// Requires consent for transcription before storing any text. Unlike the draft written at finish,
// this one replaces the earlier draft each time, but once the session has a transcript that isn't
// deleted the update matches no row. The revision is left alone, so saving a draft does not count
// as a new version of the session.
Status save_live_draft(vault::Vault& vault, const domain::recording::LiveTranscript& transcript) {
  return vault.with_write_connection([&](Connection& db) -> Status {
    TRY_VOID(vault::consent::require_scope(db, transcript.session_id, dc::ConsentScope::TranscriptionAndAnalysis));
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE sessions SET live_draft = ?1, updated_at = ?2 WHERE id = ?3 AND deleted_at IS NULL AND media_id IS NOT "
        "NULL AND NOT EXISTS(SELECT 1 FROM transcripts t WHERE t.session_id = sessions.id AND t.deleted_at IS NULL)"));
    stmt.bind(1, transcript.to_json().dump()).bind(2, vault::now_rfc3339()).bind(3, transcript.session_id);
    return stmt.run();
  });
}

}  // namespace talvorin::recording::store
