/*
 * Exports one client's records from a private connection that stays in a single read transaction.
 * ClientExportSnapshot::open sets up the connection and refuses a client with a recording in
 * progress; next_session then walks the sessions by id, and version and media_reader fetch the
 * parts a session refers to. SnapshotMediaReader borrows the snapshot's connection and serves
 * audio from a cache of one chunk, which it wipes before reuse and on destruction. Note provenance
 * that disagrees with its version stops the read with an error.
 */
#include "vault/client_export.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "base/try.hpp"
#include "domain/client_error.hpp"
#include "domain/identifier.hpp"
#include "domain/recording_error.hpp"
#include "vault/backup_source.hpp"
#include "vault/clients.hpp"
#include "vault/row_read.hpp"
#include "vault/sessions.hpp"
#include "vault/sql_values.hpp"
#include "vault/transcript_read.hpp"

namespace talvorin::vault::client_export {
namespace {

WorkspaceError provenance_unverified() {
  return domain::to_workspace_error(domain::RecordingError::ExportProvenanceUnverified);
}

ReadError unreadable_audio() { return {ReadErrorKind::Other, "The stored audio could not be read."}; }

// Gives an empty list for a session without notes; a failed step or read ends the call rather than
// shortening the list.
Result<std::vector<std::int64_t>> note_version_numbers(Connection& db, const std::string& session_id) {
  auto stmt = TRY(db.prepare_or_error("SELECT version FROM note_versions WHERE session_id=?1 ORDER BY version"));
  stmt.bind(1, session_id);
  std::vector<std::int64_t> versions;
  while (TRY(stmt.next_row())) versions.push_back(TRY(row::integer(stmt, 0)));
  return versions;
}

// The provenance must name exactly the version's source; without one the version has none.
Status check_provenance(const ExportedNoteVersion& version) {
  if (!version.provenance) {
    // Tests whether the fields are present, not their values, so a stored revision of 0 counts as
    // a source too.
    if (version.source_kind || version.source_revision || version.source_speaker_revision) {
      return std::unexpected(provenance_unverified());
    }
    return {};
  }
  const auto& p = *version.provenance;
  // A stored JSON null parses without error and arrives here as a present value, so is_object is
  // what rejects it.
  if (!version.source_kind || !version.source_revision || !version.source_speaker_revision || !p.is_object()) {
    return std::unexpected(provenance_unverified());
  }
  const auto kind = p.find("sourceKind");
  const auto revision = p.find("sourceRevision");
  const auto speaker_revision = p.find("speakerRevision");
  // The order matters: a key must exist before its type is tested, and the type must fit before
  // get, which throws on a mismatch. With equal kinds, a stored revision of 3 against a
  // sourceRevision of 4 fails.
  if (kind == p.end() || revision == p.end() || speaker_revision == p.end() || !kind->is_string() ||
      !revision->is_number_integer() || !speaker_revision->is_number_integer() ||
      kind->get<std::string>() != *version.source_kind || revision->get<std::int64_t>() != *version.source_revision ||
      speaker_revision->get<std::int64_t>() != *version.source_speaker_revision) {
    return std::unexpected(provenance_unverified());
  }
  return {};
}

// Turns the parser's exception into the error chosen by the caller, so a broken document and
// broken provenance are reported differently.
Result<nlohmann::json> parse_stored_json(const std::string& text, const WorkspaceError& error) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(error);
  }
}

}  // namespace

Result<ClientExportSnapshot> ClientExportSnapshot::open(Vault& vault, std::string_view client_id) {
  const auto id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  auto connection = TRY(open_backup_source(vault));
  // BEGIN is deferred in SQLite, so the picture is fixed by the first read after it, not by BEGIN
  // itself. Temporary tables and indices stay in memory instead of going to disk. Nothing commits
  // this transaction; it ends when the connection closes.
  TRY_VOID(connection->exec_or_error("PRAGMA query_only=ON; PRAGMA temp_store=MEMORY; BEGIN;"));
  auto client = TRY(clients::query_single_client(*connection, id));
  auto stmt = TRY(connection->prepare_or_error(
      "SELECT EXISTS(SELECT 1 FROM sessions WHERE client_id=?1 AND deleted_at IS NULL AND status=?2)"));
  stmt.bind(1, id).bind(2, "Recording");
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  // Deleted sessions are left out of the test, so only a live session in this status blocks the
  // export.
  if (stmt.integer(0) != 0) {
    return domain::fail(domain::ClientError::RecordingBeforeExport);
  }
  // Moving the unique_ptr leaves the Connection at its address. Pointers to it, such as those in
  // media readers, stay valid when the snapshot is moved.
  return ClientExportSnapshot(std::move(client), std::move(connection));
}

// Pages by key instead of keeping a statement open. With ids a and b, the first call finds a, the
// second looks for id > a and finds b, and the third finds nothing and returns an empty optional,
// as do further calls.
Result<std::optional<ExportedSession>> ClientExportSnapshot::next_session() {
  Connection& db = *connection_;
  std::string session_id;
  {
    auto stmt =
        TRY(db.prepare_or_error("SELECT id FROM sessions WHERE client_id=?1 AND deleted_at IS NULL AND (?2 IS NULL OR "
                                "id>?2) ORDER BY id LIMIT 1"));
    stmt.bind(1, client_.id);
    // An unbound parameter is NULL in SQLite, so without a cursor the "?2 IS NULL" branch admits
    // the first session.
    if (cursor_) stmt.bind(2, *cursor_);
    if (!TRY(stmt.next_row())) return std::optional<ExportedSession>{};
    session_id = TRY(row::text(stmt, 0));
  }
  ExportedSession out;
  out.session = TRY(sessions::query_single_session(db, session_id));
  // A session marked ready must have its transcript, so NotFound is an error here, unlike in the
  // draft case below.
  if (out.session.transcript_ready) {
    out.transcript = TRY(sessions::query_transcript_inner(db, session_id));
  } else if (out.session.live_draft_ready) {
    // A live draft without a committed transcript (an interrupted recording) exports without one.
    auto transcript = sessions::query_transcript_inner(db, session_id);
    if (transcript) {
      out.transcript = std::move(*transcript);
    } else if (transcript.error().code() != WorkspaceErrorCode::NotFound) {
      return std::unexpected(transcript.error());
    }
  }
  out.note_versions = TRY(note_version_numbers(db, session_id));
  // Set only after everything was read: a call that fails leaves the cursor alone, and the next
  // call tries the same session again instead of skipping it.
  cursor_ = session_id;
  return std::optional<ExportedSession>{std::move(out)};
}

Result<ExportedNoteVersion> ClientExportSnapshot::version(std::string_view session_id, std::int64_t version) {
  auto stmt =
      TRY(connection_->prepare_or_error("SELECT source_kind, source_revision, source_speaker_revision, document, "
                                        "generation_provenance FROM note_versions "
                                        "WHERE session_id=?1 AND version=?2"));
  stmt.bind(1, session_id).bind(2, version);
  if (!TRY(stmt.next_row())) return domain::fail(domain::RecordingError::ExportNoteVersionGone);
  ExportedNoteVersion out;
  out.version = version;
  out.source_kind = TRY(row::optional_text(stmt, 0));
  out.source_revision = TRY(row::optional_integer(stmt, 1));
  out.source_speaker_revision = TRY(row::optional_integer(stmt, 2));
  out.document = TRY(parse_stored_json(TRY(row::text(stmt, 3)), WorkspaceError::from_database_failure()));
  // A NULL column leaves provenance empty, which check_provenance accepts only for a version
  // without source fields.
  if (const auto provenance = TRY(row::optional_text(stmt, 4))) {
    out.provenance = TRY(parse_stored_json(*provenance, provenance_unverified()));
  }
  TRY_VOID(check_provenance(out));
  return out;
}

Result<SnapshotMediaReader> ClientExportSnapshot::media_reader(std::string_view media_id) {
  auto stmt = TRY(connection_->prepare_or_error(
      "SELECT byte_len, chunk_size FROM media_objects WHERE id=?1 AND deleted_at IS NULL"));
  stmt.bind(1, media_id);
  if (!TRY(stmt.next_row())) return domain::fail(domain::RecordingError::ExportAudioGone);
  const auto byte_len = TRY(row::integer(stmt, 0));
  const auto chunk_size = TRY(row::integer(stmt, 1));
  // Must come before the casts, which would turn -1 into the largest unsigned value.
  if (byte_len < 0 || chunk_size < 0) return std::unexpected(WorkspaceError::from_database_failure());
  return SnapshotMediaReader(*connection_, std::string(media_id), static_cast<std::uint64_t>(byte_len),
                             static_cast<std::uint64_t>(chunk_size));
}

SnapshotMediaReader::SnapshotMediaReader(Connection& connection, std::string media_id, std::uint64_t byte_len,
                                         std::uint64_t chunk_size)
    : connection_(&connection), media_id_(std::move(media_id)), byte_len_(byte_len), chunk_size_(chunk_size) {}

SnapshotMediaReader::~SnapshotMediaReader() {
  // Growing to the capacity does not reallocate, and it brings the whole allocation under the
  // wipe, including room beyond a short last chunk. A moved-from reader has an empty vector and
  // skips the wipe.
  cached_.resize(cached_.capacity());
  if (!cached_.empty()) OPENSSL_cleanse(cached_.data(), cached_.size());
}

// Replaces the cached chunk with chunk `index`. The caller must have ruled out a chunk size of 0,
// because the overflow test divides by it. On failure the old chunk and its index stay as they
// were.
std::expected<void, ReadError> SnapshotMediaReader::load(std::uint64_t index) {
  auto stmt = connection_->prepare("SELECT data FROM media_chunks WHERE media_id=?1 AND chunk_index=?2");
  if (!stmt) return std::unexpected(unreadable_audio());
  stmt->bind(1, media_id_).bind(2, static_cast<std::int64_t>(index));
  if (stmt->step() != SQLITE_ROW || stmt->type(0) != SQLITE_BLOB) return std::unexpected(unreadable_audio());
  const std::uint64_t start = index > std::numeric_limits<std::uint64_t>::max() / chunk_size_
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : index * chunk_size_;
  // Every chunk is full except the last. With 2500 bytes in chunks of 1000, chunk 2 starts at 2000
  // and must hold 500; chunk 3 would start past the end and must hold 0.
  const std::uint64_t expected = std::min(chunk_size_, byte_len_ > start ? byte_len_ - start : 0);
  const auto size = static_cast<std::uint64_t>(sqlite3_column_bytes(stmt->handle(), 0));
  if (size != expected)
    return std::unexpected(ReadError{ReadErrorKind::InvalidData, "The stored audio is incomplete."});
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->handle(), 0));
  // Wiped first because assign may free the old buffer or overwrite only part of it. SQLite's blob
  // pointer is valid only while the statement stays on this row, hence the copy.
  if (!cached_.empty()) OPENSSL_cleanse(cached_.data(), cached_.size());
  cached_.assign(data, data + size);
  cached_index_ = index;
  return {};
}

// Returns at most the rest of the current chunk, so callers must loop. With chunks of 1000 in 2500
// bytes, position 900 and a buffer of 300, it copies 100 bytes and moves to 1000; the next call
// loads chunk 1.
std::expected<std::size_t, ReadError> SnapshotMediaReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= byte_len_) return 0;
  // A chunk size of 0 cannot address any byte.
  if (chunk_size_ == 0) return std::unexpected(unreadable_audio());
  const std::uint64_t index = position_ / chunk_size_;
  const std::uint64_t offset = position_ % chunk_size_;
  // An empty optional is unequal to every index, so the first read loads a chunk.
  if (cached_index_ != index) {
    if (auto loaded = load(index); !loaded) return std::unexpected(loaded.error());
  }
  // Keeps the unsigned subtraction below from wrapping.
  if (offset >= cached_.size()) return 0;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(cached_.size() - offset, buffer.size()));
  std::copy_n(cached_.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer.begin());
  position_ += count;
  return count;
}

// Positions past the end are accepted, and read then returns 0. A rejected seek leaves the
// position unchanged.
std::expected<std::uint64_t, ReadError> SnapshotMediaReader::seek(SeekFrom from, std::int64_t offset) {
  const std::uint64_t base = from == SeekFrom::Start ? 0 : from == SeekFrom::End ? byte_len_ : position_;
  const ReadError invalid{ReadErrorKind::InvalidInput, "The audio seek position is invalid."};
  if (from == SeekFrom::Start) {
    if (offset < 0) return std::unexpected(invalid);
    position_ = static_cast<std::uint64_t>(offset);
    return position_;
  }
  if (offset < 0) {
    // Negating the smallest int64 directly would overflow, so 1 is added before and after. For -5
    // this gives 4, then 5; from the end of 2500 bytes the position becomes 2495.
    const auto back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return std::unexpected(invalid);
    position_ = base - back;
  } else {
    const auto forward = static_cast<std::uint64_t>(offset);
    if (forward > std::numeric_limits<std::uint64_t>::max() - base) return std::unexpected(invalid);
    position_ = base + forward;
  }
  return position_;
}

}  // namespace talvorin::vault::client_export
