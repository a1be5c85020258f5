/*
 * Reads one client's sessions, note versions and audio for an export, all through one connection
 * held in a read transaction. ClientExportSnapshot::open prepares it, next_session yields a
 * session record, and that record is then passed to version to rebuild each listed note as a
 * document. Audio goes through SnapshotMediaReader, which points at the snapshot's connection and
 * keeps one decoded position and one cached chunk. Note text comes from notes::versions, while the
 * match between a note and its provenance is checked here.
 */
#include "vault/client_export/client_export.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/try.hpp"
#include "domain/errors/client_error.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/errors/recording_error.hpp"
#include "vault/backup/backup_source.hpp"
#include "vault/clients/clients.hpp"
#include "vault/notes/note_document.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/row/row_read.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"

namespace talvorin::vault::client_export {
namespace {

// Shared by text that does not decode and by provenance that names another source, so both look
// the same to the caller.
WorkspaceError provenance_unverified() {
  return domain::to_workspace_error(domain::RecordingError::ExportProvenanceUnverified);
}

core::audio::ReadError unreadable_audio() {
  return {core::audio::ReadErrorKind::Other, "The stored audio could not be read.", std::nullopt};
}

// Returns numbers only; the caller fetches each version separately, so the notes of a session need
// not be in memory together.
Result<std::vector<std::int64_t>> note_version_numbers(Connection& db, const std::string& session_id) {
  auto stmt = TRY(db.prepare_or_error("SELECT version FROM note_versions WHERE session_id=?1 ORDER BY version"));
  stmt.bind(1, session_id);
  std::vector<std::int64_t> versions;
  while (TRY(stmt.next_row())) versions.push_back(TRY(row::integer(stmt, 0)));
  return versions;
}

// Drops the decoder's own error and returns the caller's instead, so the details of a failed
// decode do not reach the export's message.
template <class T>
Result<T> decoded_or(domain::Decoded<T> decoded, const WorkspaceError& error) {
  if (!decoded) return std::unexpected(error);
  return std::move(*decoded);
}

// The provenance must name exactly the version's source; without one the version has none.
Status check_provenance(const domain::notes::NoteVersion& version,
                        const std::optional<domain::notes::summary::SummaryProvenance>& provenance) {
  // True as soon as one of the three fields is present, even with a value of 0. Without provenance
  // that is already a mismatch.
  const bool has_source = version.source_kind || version.source_revision || version.source_speaker_revision;
  if (!provenance) {
    if (has_source) return std::unexpected(provenance_unverified());
    return {};
  }
  // The presence tests come first because the comparisons dereference the optionals. All three
  // values must match: the same kind and revision with speaker revision 1 against 2 is still
  // refused.
  if (!version.source_kind || !version.source_revision || !version.source_speaker_revision ||
      provenance->source_kind != *version.source_kind || provenance->source_revision != *version.source_revision ||
      provenance->speaker_revision != *version.source_speaker_revision) {
    return std::unexpected(provenance_unverified());
  }
  return {};
}

}  // namespace

Result<ClientExportSnapshot> ClientExportSnapshot::open(Vault& vault, std::string_view client_id) {
  // Validated before a connection is opened, so a malformed id costs no database work.
  const auto id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  auto connection = TRY(backup::open_backup_source(vault));
  TRY_VOID(connection->exec_or_error("PRAGMA query_only=ON; PRAGMA temp_store=MEMORY; BEGIN;"));
  auto client = TRY(clients::query_single_client(*connection, id));
  auto stmt = TRY(connection->prepare_or_error(
      "SELECT EXISTS(SELECT 1 FROM sessions WHERE client_id=?1 AND deleted_at IS NULL AND status=?2)"));
  stmt.bind(1, id).bind(2, "Recording");
  // SELECT EXISTS gives a row in either case, so a missing row is a database failure and not "no
  // recording".
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  if (stmt.integer(0) != 0) {
    return domain::fail(domain::ClientError::RecordingBeforeExport);
  }
  return ClientExportSnapshot(std::move(client), std::move(connection));
}

// Finds the smallest id above the cursor on each call and returns an empty optional once none is
// left. For ids 10, 20 and 30 as text, a cursor of 20 selects 30. The inner block closes the
// lookup statement before the session is read.
Result<std::optional<ExportedSession>> ClientExportSnapshot::next_session() {
  Connection& db = *connection_;
  std::string session_id;
  {
    auto stmt =
        TRY(db.prepare_or_error("SELECT id FROM sessions WHERE client_id=?1 AND deleted_at IS NULL AND (?2 IS NULL OR "
                                "id>?2) ORDER BY id LIMIT 1"));
    stmt.bind(1, client_.id);
    // Left unbound on the first call: SQLite then treats ?2 as NULL and the id comparison is
    // bypassed.
    if (cursor_) stmt.bind(2, *cursor_);
    if (!TRY(stmt.next_row())) return std::optional<ExportedSession>{};
    session_id = TRY(row::text(stmt, 0));
  }
  ExportedSession out;
  out.session = TRY(sessions::query_single_session(db, session_id));
  if (out.session.transcript_ready) {
    out.transcript = TRY(sessions::query_transcript_inner(db, session_id));
  } else if (out.session.live_draft_ready) {
    // A live draft without a committed transcript (an interrupted recording) exports without one.
    auto transcript = sessions::query_transcript_inner(db, session_id);
    // Only NotFound is tolerated for a draft; another error still ends the call, so a read failure
    // is not exported as a missing transcript.
    if (transcript) {
      out.transcript = std::move(*transcript);
    } else if (transcript.error().code() != WorkspaceErrorCode::NotFound) {
      return std::unexpected(transcript.error());
    }
  }
  out.note_versions = TRY(note_version_numbers(db, session_id));
  // Advancing last means an error above does not lose the session: the next call selects it again.
  cursor_ = session_id;
  return std::optional<ExportedSession>{std::move(out)};
}

Result<ExportedNoteVersion> ClientExportSnapshot::version(const domain::session::SessionRecord& session,
                                                          std::int64_t version) {
  // The digest is checked before anything of the version is parsed.
  auto stored = notes::versions::read_version(*connection_, session.id, version);
  if (!stored) {
    // Only a missing version gets the export's own error; other failures keep the error from
    // read_version.
    if (stored.error().code() == WorkspaceErrorCode::NotFound) {
      return domain::fail(domain::RecordingError::ExportNoteVersionGone);
    }
    return std::unexpected(stored.error());
  }
  // A second query for the same row. Both run in the snapshot's transaction, so they cannot see
  // different states of the version.
  auto stmt = TRY(connection_->prepare_or_error(
      "SELECT generation_provenance FROM note_versions WHERE session_id=?1 AND version=?2"));
  stmt.bind(1, session.id).bind(2, version);
  if (!TRY(stmt.next_row())) return domain::fail(domain::RecordingError::ExportNoteVersionGone);
  std::optional<domain::notes::summary::SummaryProvenance> provenance;
  // NULL means that no provenance was stored, whereas text that is present must decode or the
  // version is refused.
  if (const auto text = TRY(row::optional_text(stmt, 0))) {
    provenance = TRY(decoded_or(domain::notes::summary::SummaryProvenance::from_text(*text), provenance_unverified()));
  }
  TRY_VOID(check_provenance(*stored, provenance));
  // Built only after the provenance has matched, and before `stored` is moved into the result
  // below.
  auto document = notes::versions::version_document(client_, session, *stored);
  return ExportedNoteVersion{std::move(*stored), std::move(document), std::move(provenance)};
}

Result<SnapshotMediaReader> ClientExportSnapshot::media_reader(std::string_view media_id) {
  auto object = TRY(recording::media::query_media_object(*connection_, media_id));
  // The reader keeps a plain pointer to the connection, so it must not outlive the snapshot that
  // owns it.
  return SnapshotMediaReader(*connection_, std::move(object));
}

SnapshotMediaReader::SnapshotMediaReader(Connection& connection, recording::media::StoredMediaObject object)
    : connection_(&connection), object_(std::move(object)) {}
SnapshotMediaReader::~SnapshotMediaReader() {
  // Extends the vector over its full capacity, without reallocating, so the wipe covers the whole
  // buffer. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to
  // be freed.
  cached_.resize(cached_.capacity());
  if (!cached_.empty()) OPENSSL_cleanse(cached_.data(), cached_.size());
}

// Fetches one chunk and checks its length before touching the cache, so after a failure the cached
// bytes and cached_index_ still belong together. Needs a chunk size above 0, which read ensures.
std::expected<void, core::audio::ReadError> SnapshotMediaReader::load(std::uint64_t index) {
  auto stmt = connection_->prepare("SELECT data FROM media_chunks WHERE media_id=?1 AND chunk_index=?2");
  if (!stmt) return std::unexpected(unreadable_audio());
  stmt->bind(1, object_.id).bind(2, static_cast<std::int64_t>(index));
  if (stmt->step() != SQLITE_ROW || stmt->type(0) != SQLITE_BLOB) return std::unexpected(unreadable_audio());
  // An index too large to multiply is pinned to the maximum instead of wrapping to a small start,
  // so the expected length comes out as 0.
  const std::uint64_t start = index > std::numeric_limits<std::uint64_t>::max() / object_.chunk_size
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : index * object_.chunk_size;
  // With byte_len 700 and chunk_size 300, chunks 0 and 1 must hold 300 bytes and chunk 2 starts at
  // 600 and must hold 100. A chunk that is longer is refused like one that is shorter.
  const std::uint64_t expected = std::min(object_.chunk_size, object_.byte_len > start ? object_.byte_len - start : 0);
  const auto size = static_cast<std::uint64_t>(sqlite3_column_bytes(stmt->handle(), 0));
  if (size != expected)
    return std::unexpected(core::audio::ReadError{core::audio::ReadErrorKind::InvalidData,
                                                  "The stored audio is incomplete.", std::nullopt});
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->handle(), 0));
  // The old audio is wiped before assign, which could otherwise release its buffer with the bytes
  // still in it.
  if (!cached_.empty()) OPENSSL_cleanse(cached_.data(), cached_.size());
  cached_.assign(data, data + size);
  cached_index_ = index;
  return {};
}

// Serves one chunk per call. With byte_len 700, chunk_size 300 and position 650, index is 2 and
// offset 50, so a buffer of 80 receives the last 50 bytes; the next call returns 0. An error
// leaves the position where it was.
std::expected<std::size_t, core::audio::ReadError> SnapshotMediaReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= object_.byte_len) return 0;
  // A chunk size of 0 cannot address any byte.
  if (object_.chunk_size == 0) return std::unexpected(unreadable_audio());
  const std::uint64_t index = position_ / object_.chunk_size;
  const std::uint64_t offset = position_ % object_.chunk_size;
  // Consecutive reads within one chunk use the cache and run no query.
  if (cached_index_ != index) {
    if (auto loaded = load(index); !loaded) return std::unexpected(loaded.error());
  }
  if (offset >= cached_.size()) return 0;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(cached_.size() - offset, buffer.size()));
  std::copy_n(cached_.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer.begin());
  position_ += count;
  return count;
}

std::expected<std::uint64_t, core::audio::ReadError> SnapshotMediaReader::seek(core::audio::SeekFrom from,
                                                                               std::int64_t offset) {
  // Start ignores base and takes the offset as the new position; End and Current share the signed
  // arithmetic below.
  const std::uint64_t base = from == core::audio::SeekFrom::Start ? 0
                             : from == core::audio::SeekFrom::End ? object_.byte_len
                                                                  : position_;
  const core::audio::ReadError invalid{core::audio::ReadErrorKind::InvalidInput, "The audio seek position is invalid.",
                                       std::nullopt};
  if (from == core::audio::SeekFrom::Start) {
    if (offset < 0) return std::unexpected(invalid);
    position_ = static_cast<std::uint64_t>(offset);
    return position_;
  }
  if (offset < 0) {
    // Computes the distance without negating the smallest int64, which has no positive
    // counterpart. For -1 the inner sum is 0 and the result 1, so a seek from the end lands on the
    // last byte.
    const auto back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return std::unexpected(invalid);
    position_ = base - back;
  } else {
    const auto forward = static_cast<std::uint64_t>(offset);
    // Compares against the room left, because adding first would wrap. Landing past byte_len is
    // allowed, and read reports the end there.
    if (forward > std::numeric_limits<std::uint64_t>::max() - base) return std::unexpected(invalid);
    position_ = base + forward;
  }
  return position_;
}

}  // namespace talvorin::vault::client_export
