/*
 * Stores uploaded audio as fixed-size chunks and takes its session from 'Importing' to 'Audio
 * ready' or 'Import failed'. create_import_session writes the session with an empty media row,
 * append_import_chunks adds data in short transactions, and publish_import compares the stored
 * chunks with the archive's figures before it completes both rows. fail_import clears up one
 * import, recover_interrupted all those still marked when it runs. The 'Importing' status ties
 * them together: each step after creation acts only while the session has it, so an import that
 * was ended elsewhere takes no more data.
 */
#include "vault/recording/imports.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/base/try.hpp"
#include "domain/consent/consent_rules.hpp"
#include "domain/errors/recording_error.hpp"
#include "core/audio/seek_index.hpp"
#include "vault/audit/records_activity.hpp"
#include "vault/audited_write.hpp"
#include "vault/clients/clients.hpp"
#include "vault/consent/consent.hpp"
#include "vault/recording/media.hpp"
#include "vault/row/blob_columns.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::recording::imports {
namespace ds = domain::session;
namespace {

constexpr std::size_t kChunk = core::audio::archive::kChunkSize;
// A small batch keeps each delete in fail_import short, so other users of the connection get their
// turn in between.
constexpr std::int64_t kDeleteBatch = 8;
// How long one append pass may go on before it commits and gives the connection back. It is
// checked after a chunk is written, so a pass can run slightly over.
constexpr auto kPassBudget = std::chrono::milliseconds(2);

WorkspaceError db_failure() { return WorkspaceError::from_database_failure(); }
WorkspaceError cancelled() { return domain::to_workspace_error(domain::RecordingError::ImportCancelled); }

// Shared by recover_interrupted and fail_import so that both leave the media row equally empty.
// The row itself stays, because the session still names it.
constexpr std::string_view kResetMedia =
    "peaks = X'', byte_len = 0, sha256 = '', duration_seconds = 0, pcm_frames = 0, encoder_delay_frames = 0, "
    "seek_index = X'', revision = revision + 1";

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT" on the import connection; any failure
// rolls back.
template <class Body>
auto in_transaction(Connection& db, Body&& body) -> decltype(body()) {
  // Taking the write lock at the start means that what the body checks still holds when it writes,
  // and that it need not upgrade a read lock halfway.
  if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return std::unexpected(db_failure());
  auto result = body();
  // A failed commit is turned into a failed result, so the rollback below covers it as well as a
  // failed body.
  if (result && db.exec("COMMIT") != SQLITE_OK) result = std::unexpected(db_failure());
  if (!result) db.rollback_if_open();
  return result;
}

}  // namespace

Result<CreatedImport> create_import_session(Vault& vault, const ds::CreateSessionInput& input,
                                            const core::audio::probe::ProbedAudio& source) {
  namespace dc = domain::consent;
  const auto request = TRY(input.validate());
  // An upload needs consent for both scopes, and the first one missing is reported. This and the
  // other input checks run before the transaction, so refused input writes no row.
  for (const auto scope : {dc::ConsentScope::Recording, dc::ConsentScope::TranscriptionAndAnalysis}) {
    const auto checked = dc::validate_initial_consents(request.consents, request.client_id, scope);
    if (!checked) return std::unexpected(WorkspaceError::conflict(std::string(dc::message(checked.error()))));
  }
  TRY_VOID(core::audio::import::revalidate(source));
  const std::string session_id = random_uuid_v4();
  const std::string media_id = random_uuid_v4();
  const std::string now = now_rfc3339();
  // Client check, media, session, activity entry and consents belong to one transaction, so a
  // failure in any of them fails the creation as a whole.
  return with_audited_transaction(vault, [&](Connection& db, domain::audit::AuditHead& head) -> Result<CreatedImport> {
    TRY_VOID(clients::require_session_client(db, request.client_id, ds::CaptureMode::Uploaded));
    {
      // The media row goes in before the session that refers to it.
      TRY_VOID(recording::media::insert_empty_media(db, media_id, source.display_name, "upload", now));
      auto session = TRY(db.prepare_or_error(
          "INSERT INTO sessions (id, client_id, media_id, session_type, session_date, duration_seconds, status, "
          "source_name, created_at, updated_at, capture_mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'Importing', ?7, ?8, ?8, "
          "'uploaded')"));
      session.bind(1, session_id).bind(2, request.client_id).bind(3, media_id).bind(4, ds::as_str(request.type));
      // The probed duration is provisional; publish_import replaces it with the one computed from
      // the frames.
      session.bind(5, request.date).bind(6, static_cast<std::int64_t>(source.duration_seconds));
      session.bind(7, source.display_name).bind(8, now);
      TRY_VOID(session.run());
    }
    TRY_VOID(audit::record_activity(db, head, domain::audit::AuditEventKind::SessionCreated, session_id));
    const auto written =
        TRY(consent::append_initial_consents(db, vault.hooks(), session_id, request.consents,
                                             dc::ConsentScope::TranscriptionAndAnalysis, now_unix_ms(), head));
    // The consent entries come after the activity entry and return a newer head, which has to be
    // stored back so that the transaction ends on its latest entry.
    head = written.head;
    return CreatedImport{TRY(sessions::query_single_session(db, session_id)), media_id};
  });
}

// Called inside the transaction of every append pass and of the publication, so its checks and
// their writes see the same state. A consent withdrawn between two passes therefore stops the
// import at the next one.
Status require_import(Connection& connection, std::string_view session_id, std::string_view media_id) {
  std::string client_id;
  {
    auto stmt = connection.prepare(
        "SELECT client_id FROM sessions WHERE id=?1 AND media_id=?2 AND status='Importing' AND capture_mode='uploaded' "
        "AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(db_failure());
    stmt->bind(1, session_id).bind(2, media_id);
    const int rc = stmt->step();
    // No row means that the session is no longer importing, was deleted or has other media; any
    // other code is a database failure and must not look like an ended import.
    if (rc == SQLITE_DONE) return domain::fail(domain::RecordingError::ImportInactive);
    if (rc != SQLITE_ROW) return std::unexpected(db_failure());
    // The text is copied out so that the statement can be finished before the checks below use the
    // connection.
    client_id = TRY(row::text(*stmt, 0));
  }
  TRY_VOID(clients::require_session_client(connection, client_id, ds::CaptureMode::Uploaded));
  TRY_VOID(consent::runtime::require_scope_for_id(connection, session_id, domain::consent::ConsentScope::Recording));
  return consent::runtime::require_scope_for_id(connection, session_id,
                                                domain::consent::ConsentScope::TranscriptionAndAnalysis);
}

Status recover_interrupted(Connection& connection, std::string_view now) {
  return in_transaction(connection, [&]() -> Status {
    // The importing sessions are found on the client state index, not by reading every session row.
    constexpr std::string_view kImporting = "(SELECT rowid FROM sessions WHERE status='Importing')";
    // Chunks and media are both found through the 'Importing' status, so the sessions change last;
    // updated first, they would leave these subqueries empty and the chunks in place. Sessions
    // marked as deleted are included, since the status is the only filter.
    const std::string media = "(SELECT media_id FROM sessions WHERE rowid IN " + std::string(kImporting) + ")";
    TRY_VOID(connection.exec_or_error("DELETE FROM media_chunks WHERE media_id IN " + media));
    TRY_VOID(
        connection.exec_or_error("UPDATE media_objects SET " + std::string(kResetMedia) + " WHERE id IN " + media));
    auto stmt = TRY(connection.prepare_or_error(
        "UPDATE sessions SET status='Import failed',failure_reason=?2,interrupted=1,revision=revision+1,updated_at=?1 "
        "WHERE rowid IN " +
        std::string(kImporting)));
    stmt.bind(1, now).bind(2, kInterruptedReason);
    return stmt.run();
  });
}

Status append_import_chunks(Vault& vault, std::string_view session_id, std::string_view media_id,
                            std::uint64_t first_chunk, std::span<const std::uint8_t> bytes, std::stop_token cancel) {
  if (bytes.empty() || bytes.size() > kMaxBatchBytes) return std::unexpected(WorkspaceError::audio_unreadable());
  // Rounds up: two full chunks and one more byte make 3 pieces, and the last piece, k = 2, holds
  // that single byte.
  const std::size_t pieces = (bytes.size() + kChunk - 1) / kChunk;
  std::size_t stored = 0;
  while (stored < pieces) {
    // Each pass asks for the connection anew and commits its own transaction. Chunks of earlier
    // passes therefore stay when a later one fails, until fail_import or recover_interrupted
    // removes them.
    const auto passed = vault.with_import_connection(cancel, [&](Connection& db) -> Result<std::size_t> {
      const auto began = std::chrono::steady_clock::now();
      return in_transaction(db, [&]() -> Result<std::size_t> {
        TRY_VOID(require_import(db, session_id, media_id));
        // A chunk sent twice overwrites its earlier data instead of failing on the key.
        auto upsert =
            TRY(db.prepare_or_error("INSERT INTO media_chunks (media_id, chunk_index, data) VALUES (?1, ?2, ?3) "
                                    "ON CONFLICT (media_id, chunk_index) DO UPDATE SET data = excluded.data"));
        std::size_t k = stored;
        while (k < pieces) {
          if (cancel.stop_requested()) return std::unexpected(cancelled());
          // The first test is written as a subtraction so that it cannot wrap itself. The second
          // keeps the index within the signed 64 bits SQLite stores.
          if (first_chunk > std::numeric_limits<std::uint64_t>::max() - k ||
              first_chunk + k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(WorkspaceError::audio_unreadable());
          }
          const auto piece = bytes.subspan(k * kChunk, std::min(kChunk, bytes.size() - k * kChunk));
          upsert.bind(1, media_id).bind(2, static_cast<std::int64_t>(first_chunk + k));
          row::bind_blob(upsert, 3, piece);
          if (upsert.step() != SQLITE_DONE) return std::unexpected(db_failure());
          // The statement must be reset before its parameters can be bound for the next chunk.
          sqlite3_reset(upsert.handle());
          ++k;
          // Tested after ++k, so every successful pass stores at least one chunk and the outer
          // loop moves on even while recording writes keep waiting.
          if (std::chrono::steady_clock::now() - began >= kPassBudget || vault.recording_writes_pending()) break;
        }
        return k - stored;
      });
    });
    if (!passed) return std::unexpected(passed.error());
    // Advanced only after the commit, so it never counts chunks that were rolled back.
    stored += *passed;
  }
  return {};
}

Result<ds::SessionRecord> publish_import(Vault& vault, const core::audio::probe::ProbedAudio& source,
                                         const ImportPublication& p, std::stop_token cancel) {
  const auto& overview = p.overview;
  // The archive must hold the audio and the encoder's delay: 48000 frames with a delay of 312 need
  // 48312. A sum too large for 64 bits becomes the maximum, so the comparison below does not pass
  // on a small wrapped number.
  const std::uint64_t needed = overview.frames > std::numeric_limits<std::uint64_t>::max() - p.encoder_delay_frames
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : overview.frames + p.encoder_delay_frames;
  // NaN fails both comparisons, so it is refused along with values outside 0 to 1.
  const bool peaks_sound =
      overview.peaks.size() == recording::media::kPeakCount &&
      std::all_of(overview.peaks.begin(), overview.peaks.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
  if (overview.sample_rate != 48000 || overview.frames == 0 || p.archive.byte_count == 0 ||
      p.archive.frame_count < needed || !peaks_sound) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  // The offsets are not needed here; only a failure counts, and it stops the publication before
  // the transaction begins.
  TRY(core::audio::index::validated_offsets(p.archive.seek_index, p.archive.byte_count));
  TRY_VOID(core::audio::import::revalidate(source));
  const auto peaks = recording::media::encode_peaks(overview.peaks);
  // Rounds up to whole seconds: 48000 frames give 1, 48001 give 2. The rate was checked above, so
  // the divisor is not zero.
  const std::uint64_t duration = (overview.frames + overview.sample_rate - 1) / overview.sample_rate;

  return vault.with_import_connection(cancel, [&](Connection& db) -> Result<ds::SessionRecord> {
    return in_transaction(db, [&]() -> Result<ds::SessionRecord> {
      TRY_VOID(require_import(db, p.session_id, p.media_id));
      {
        auto shape = TRY(db.prepare_or_error(
            "SELECT COALESCE(SUM(length(data)),0),COUNT(*),COALESCE(MIN(chunk_index),0),COALESCE(MAX(chunk_index),0) "
            "FROM media_chunks WHERE media_id=?1"));
        shape.bind(1, p.media_id);
        if (!TRY(shape.next_row())) return std::unexpected(db_failure());
        const auto total = TRY(row::integer(shape, 0));
        const auto count = TRY(row::integer(shape, 1));
        const auto lowest = TRY(row::integer(shape, 2));
        const auto highest = TRY(row::integer(shape, 3));
        // Indexes are unique per media, so a count of 3 with lowest 0 and highest 2 can only be 0,
        // 1 and 2, without a gap. With no chunks COALESCE yields zeros, and the count then misses
        // the expected number, which is at least 1.
        const auto expected_count = static_cast<std::int64_t>((p.archive.byte_count + kChunk - 1) / kChunk);
        if (static_cast<std::uint64_t>(total) != p.archive.byte_count || count != expected_count || lowest != 0 ||
            highest + 1 != count) {
          return std::unexpected(WorkspaceError::audio_unreadable());
        }
        // Total and count can agree while the sizes are uneven, so every chunk before the last
        // must be exactly full, and the last must hold between one byte and a full chunk.
        auto sizes = TRY(db.prepare_or_error(
            "SELECT EXISTS(SELECT 1 FROM media_chunks WHERE media_id=?1 AND (length(data)=0 OR length(data)>?2 OR "
            "(chunk_index<?3 AND length(data)<>?2)))"));
        sizes.bind(1, p.media_id).bind(2, static_cast<std::int64_t>(kChunk)).bind(3, highest);
        if (!TRY(sizes.next_row())) return std::unexpected(db_failure());
        if (TRY(row::integer(sizes, 0)) != 0) return std::unexpected(WorkspaceError::audio_unreadable());
      }
      const std::string now = now_rfc3339();
      {
        auto media = TRY(db.prepare_or_error(
            "UPDATE media_objects SET byte_len=?2,sha256=?3,duration_seconds=?4,pcm_frames=?5,peaks=?6,"
            "encoder_delay_frames=?7,seek_index=?8,revision=revision+1,updated_at=?9 "
            "WHERE id=?1 AND source='upload' AND deleted_at IS NULL"));
        media.bind(1, p.media_id).bind(2, static_cast<std::int64_t>(p.archive.byte_count)).bind(3, p.archive.sha256);
        media.bind(4, static_cast<std::int64_t>(duration)).bind(5, static_cast<std::int64_t>(overview.frames));
        row::bind_blob(media, 6, peaks);
        media.bind(7, static_cast<std::int64_t>(p.encoder_delay_frames));
        row::bind_blob(media, 8, p.archive.seek_index);
        media.bind(9, now);
        TRY_VOID(media.run());
      }
      {
        auto session = TRY(db.prepare_or_error(
            "UPDATE sessions SET status='Audio ready',duration_seconds=?2,failure_reason=NULL,interrupted=0,"
            "revision=revision+1,updated_at=?3 WHERE id=?1 AND media_id=?4 AND status='Importing'"));
        session.bind(1, p.session_id).bind(2, static_cast<std::int64_t>(duration)).bind(3, now).bind(4, p.media_id);
        TRY_VOID(session.run());
      }
      // The source is checked a second time and cancellation a last time, after the updates but
      // before the commit, so that either still undoes them all.
      TRY_VOID(core::audio::import::revalidate(source));
      if (cancel.stop_requested()) return std::unexpected(cancelled());
      // Read inside the transaction, so the record already has the new status and revision.
      return sessions::query_single_session(db, p.session_id);
    });
  });
}

Status fail_import(Vault& vault, std::string_view session_id, std::string_view media_id, std::string_view reason) {
  const std::stop_source never;  // cleanup always completes
  // Each delete commits on its own and the connection is given back in between. With 20 chunks the
  // rounds remove 8, 8 and 4, and a fourth finds 0 and ends the loop. It also ends at once when
  // the session is no longer importing, because the EXISTS test then matches nothing.
  while (true) {
    const auto deleted = vault.with_import_connection(never.get_token(), [&](Connection& db) -> Result<std::int64_t> {
      // The LIMIT sits in a subquery because SQLite accepts it directly on DELETE only when built
      // with that option.
      auto stmt = TRY(db.prepare_or_error(
          "DELETE FROM media_chunks WHERE rowid IN (SELECT rowid FROM media_chunks WHERE media_id=?2 LIMIT ?3) "
          "AND EXISTS (SELECT 1 FROM sessions WHERE id=?1 AND media_id=?2 AND status='Importing')"));
      stmt.bind(1, session_id).bind(2, media_id).bind(3, kDeleteBatch);
      TRY_VOID(stmt.run());
      return db.changes();
    });
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted == 0) break;
  }
  return vault.with_import_connection(never.get_token(), [&](Connection& db) -> Status {
    return in_transaction(db, [&]() -> Status {
      // The media row is reset before the status changes, since its own condition needs the
      // session to be 'Importing'. If the import has already ended, both updates match no row and
      // the call still succeeds.
      auto media = TRY(db.prepare_or_error(
          "UPDATE media_objects SET " + std::string(kResetMedia) +
          " WHERE id=?2 AND EXISTS (SELECT 1 FROM sessions WHERE id=?1 AND media_id=?2 AND status='Importing')"));
      media.bind(1, session_id).bind(2, media_id);
      TRY_VOID(media.run());
      auto session = TRY(db.prepare_or_error(
          "UPDATE sessions SET status='Import failed',failure_reason=?3,revision=revision+1,updated_at=?4 "
          "WHERE id=?1 AND media_id=?2 AND status='Importing'"));
      session.bind(1, session_id).bind(2, media_id).bind(3, reason).bind(4, now_rfc3339());
      return session.run();
    });
  });
}

}  // namespace talvorin::vault::recording::imports
