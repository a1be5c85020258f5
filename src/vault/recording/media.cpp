/*
 * Turns rows of media_objects and media_chunks into metadata, playback descriptions and seekable
 * byte streams. Metadata goes through query_media_object and MediaObjectRow::read, whose checks
 * the readers rely on: VaultMediaReader divides by the chunk size accepted there. The bytes are
 * pulled one chunk at a time by read_media_chunk, and OffsetMediaReader shifts positions on top of
 * a VaultMediaReader it owns. Playback takes a separate path, kPlaybackQuery, which also filters
 * on the session's status and deletion marks. A reader keeps its position and cached chunk between
 * calls, so calls on one reader must not overlap.
 */
#include "vault/recording/media.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/errors/recording_error.hpp"
#include "vault/row/blob_columns.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::recording::media {
namespace {

WorkspaceError db_failure() { return WorkspaceError::from_database_failure(); }
WorkspaceError invalid_metadata() { return domain::to_workspace_error(domain::RecordingError::AudioMetadataInvalid); }

// Scans the result columns from left to right and takes the first exact match. A name absent from
// the SELECT becomes a database failure instead of a read from the wrong column.
Result<int> column_named(const Statement& stmt, std::string_view name) {
  const int count = sqlite3_column_count(stmt.handle());
  for (int col = 0; col < count; ++col) {
    if (name == sqlite3_column_name(stmt.handle(), col)) return col;
  }
  return std::unexpected(db_failure());
}

core::audio::ReadError seek_error(const char* message) {
  return {core::audio::ReadErrorKind::InvalidInput, message, std::nullopt};
}

// base + offset as a position, none when below 0 or beyond the 64-bit range.
std::optional<std::uint64_t> moved(std::uint64_t base, std::int64_t offset) {
  if (offset >= 0) {
    const auto step = static_cast<std::uint64_t>(offset);
    // Compared by subtraction before adding, because the unsigned sum would wrap silently.
    if (base > std::numeric_limits<std::uint64_t>::max() - step) return std::nullopt;
    return base + step;
  }
  // Negating the smallest 64-bit value directly would overflow, so the 1 is added back after the
  // cast: -5 gives 4 + 1 = 5, and the minimum gives 2^63.
  const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  if (back > base) return std::nullopt;
  return base - back;
}

// Shared by has_playback_media, which wraps it in EXISTS, and playback_media, which reads the
// columns by number from 0 to 7. A change to the column order must be matched there. Without a
// trailing semicolon the text stays valid inside the parentheses.
constexpr std::string_view kPlaybackQuery =
    "SELECT m.id, m.sample_rate, m.pcm_frames, m.peaks, m.encoder_delay_frames, m.seek_index, m.byte_len, m.revision "
    "FROM sessions s JOIN media_objects m ON m.id = s.media_id "
    "WHERE s.id = ?1 AND s.deleted_at IS NULL AND m.deleted_at IS NULL "
    "AND s.status NOT IN ('Recording', 'Recording interrupted', 'Importing', 'Import failed')";

}  // namespace

// Columns are looked up by name, so the SELECT may list them in any order but must contain all
// seven.
Result<StoredMediaObject> MediaObjectRow::read(const Statement& stmt) {
  StoredMediaObject out;
  out.id = TRY(row::text(stmt, TRY(column_named(stmt, "id"))));
  const auto byte_len = TRY(row::integer(stmt, TRY(column_named(stmt, "byte_len"))));
  const auto chunk_size = TRY(row::integer(stmt, TRY(column_named(stmt, "chunk_size"))));
  // A negative length would become a huge unsigned value in the casts below, and a chunk size of 0
  // would make VaultMediaReader::read divide by zero.
  if (byte_len < 0 || chunk_size < 1) return std::unexpected(invalid_metadata());
  out.byte_len = static_cast<std::uint64_t>(byte_len);
  out.chunk_size = static_cast<std::uint64_t>(chunk_size);
  out.sample_rate = TRY(row::unsigned32(stmt, TRY(column_named(stmt, "sample_rate"))));
  const auto frames = TRY(row::integer(stmt, TRY(column_named(stmt, "pcm_frames"))));
  if (frames < 0) return std::unexpected(db_failure());
  out.pcm_frames = static_cast<std::uint64_t>(frames);
  out.encoder_delay_frames = TRY(row::unsigned32(stmt, TRY(column_named(stmt, "encoder_delay_frames"))));
  out.seek_index = TRY(row::blob(stmt, TRY(column_named(stmt, "seek_index"))));
  return out;
}

// The unlisted encoder delay, seek index and revision take their table defaults: 0, empty and 1.
// With 0 frames and empty peaks, playback_media refuses the object until both are filled in. The
// table's CHECK limits `source` to its two values.
Status insert_empty_media(Connection& connection, std::string_view media_id, std::string_view source_name,
                          std::string_view source, std::string_view now) {
  auto media = TRY(connection.prepare_or_error(
      "INSERT INTO media_objects (id, source_name, byte_len, chunk_size, sha256, duration_seconds, sample_rate, "
      "channels, codec, source, pcm_frames, peaks, created_at, updated_at) VALUES (?1, ?2, 0, 65536, '', 0, 48000, "
      "1, 'aac_adts', ?3, 0, X'', ?4, ?4)"));
  media.bind(1, media_id).bind(2, source_name).bind(3, source).bind(4, now);
  return media.run();
}

Result<StoredMediaObject> query_media_object(Connection& connection, std::string_view media_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT id, byte_len, chunk_size, sample_rate, pcm_frames, encoder_delay_frames, seek_index FROM media_objects "
      "WHERE id = ?1 AND deleted_at IS NULL"));
  stmt.bind(1, media_id);
  // A soft-deleted object is reported as not found, just like an unknown id.
  if (!TRY(stmt.next_row())) return domain::fail(domain::RecordingError::AudioNotFound);
  return MediaObjectRow::read(stmt);
}

// True means only that the row passes the filters. Frames and peaks are not examined, so
// playback_media can still report the audio as unreadable.
Result<bool> has_playback_media(Connection& connection, std::string_view session_id) {
  auto stmt = TRY(connection.prepare_or_error("SELECT EXISTS(" + std::string(kPlaybackQuery) + ")"));
  stmt.bind(1, session_id);
  // EXISTS yields one row holding 0 or 1 even when nothing matches, so having no row at all is a
  // failure.
  if (!TRY(stmt.next_row())) return std::unexpected(db_failure());
  return TRY(row::integer(stmt, 0)) == 1;
}

Result<std::vector<float>> decode_peaks(std::span<const std::uint8_t> bytes) {
  // The exact size also refuses the empty blob of a freshly inserted media object.
  if (bytes.size() != kPeakCount * 4) return std::unexpected(WorkspaceError::audio_unreadable());
  std::vector<float> peaks(kPeakCount);
  for (std::size_t i = 0; i < kPeakCount; ++i) {
    // Assembled by shifts so the result does not depend on the machine's byte order: 00 00 00 3F
    // becomes 0x3F000000, which is 0.5.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(bytes[i * 4]) | (static_cast<std::uint32_t>(bytes[i * 4 + 1]) << 8) |
        (static_cast<std::uint32_t>(bytes[i * 4 + 2]) << 16) | (static_cast<std::uint32_t>(bytes[i * 4 + 3]) << 24);
    const float peak = std::bit_cast<float>(bits);
    if (!std::isfinite(peak) || peak < 0.0f || peak > 1.0f) return std::unexpected(WorkspaceError::audio_unreadable());
    peaks[i] = peak;
  }
  return peaks;
}

// Writes the low byte first, so 0.5 becomes 00 00 00 3F. Neither the count nor the range is
// checked here; decode_peaks accepts only exactly kPeakCount values within its limits.
std::vector<std::uint8_t> encode_peaks(std::span<const float> peaks) {
  std::vector<std::uint8_t> out;
  out.reserve(peaks.size() * 4);
  for (const float peak : peaks) {
    const auto bits = std::bit_cast<std::uint32_t>(peak);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

Result<StoredMediaObject> get_media_object(Vault& vault, std::string_view media_id) {
  return vault.with_connection([&](Connection& db) { return query_media_object(db, media_id); });
}

Result<std::vector<std::uint8_t>> read_media_chunk(Vault& vault, std::string_view media_id, std::uint64_t chunk_index) {
  // The rowid lookup and the blob read share one callback, so the rowid is never carried over to a
  // later connection use.
  return vault.with_connection([&](Connection& db) -> Result<std::vector<std::uint8_t>> {
    std::int64_t rowid = 0;
    {
      auto stmt = db.prepare("SELECT rowid FROM media_chunks WHERE media_id = ?1 AND chunk_index = ?2");
      if (!stmt) return std::unexpected(db_failure());
      stmt->bind(1, media_id).bind(2, static_cast<std::int64_t>(chunk_index));
      if (stmt->step() != SQLITE_ROW) return std::unexpected(db_failure());
      rowid = stmt->integer(0);
    }
    sqlite3_blob* blob = nullptr;
    // The flag 0 opens the blob read-only. Closing a null handle is harmless, so the failure
    // branch needs no check.
    if (sqlite3_blob_open(db.handle(), "main", "media_chunks", "data", rowid, 0, &blob) != SQLITE_OK) {
      sqlite3_blob_close(blob);
      return std::unexpected(db_failure());
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
    // An empty chunk skips the read, since the data pointer of an empty vector may be null.
    const int rc = out.empty() ? SQLITE_OK : sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), 0);
    // Closed before the result is examined, so the handle is released on both outcomes.
    sqlite3_blob_close(blob);
    if (rc != SQLITE_OK) return std::unexpected(db_failure());
    return out;
  });
}

Result<PlaybackMedia> playback_media(Vault& vault, std::string_view session_id) {
  const auto id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  const auto session = TRY(sessions::get_session(vault, id));
  // Checked before the query, so a session without audio by design gets its own error instead of
  // the database failure that a missing row produces.
  if (session.capture_mode == domain::session::CaptureMode::NotesOnly) {
    return domain::fail(domain::RecordingError::NotesOnlyNoAudio);
  }
  // Carries the raw peak bytes out of the callback, so they are decoded after with_connection has
  // returned.
  struct Row {
    PlaybackMedia media;
    std::vector<std::uint8_t> peaks;
  };
  auto row = TRY(vault.with_connection([&](Connection& db) -> Result<Row> {
    auto stmt = db.prepare(kPlaybackQuery);
    if (!stmt) return std::unexpected(db_failure());
    stmt->bind(1, id);
    if (stmt->step() != SQLITE_ROW) return std::unexpected(db_failure());
    Row out;
    out.media.media_id = TRY(row::text(*stmt, 0));
    out.media.sample_rate = TRY(row::unsigned32(*stmt, 1));
    const auto frames = TRY(row::integer(*stmt, 2));
    out.peaks = TRY(row::blob(*stmt, 3));
    out.media.encoder_delay_frames = TRY(row::unsigned32(*stmt, 4));
    out.media.seek_index = TRY(row::blob(*stmt, 5));
    const auto byte_len = TRY(row::integer(*stmt, 6));
    out.media.revision = TRY(row::integer(*stmt, 7));
    if (frames < 0 || byte_len < 0) return std::unexpected(db_failure());
    out.media.pcm_frames = static_cast<std::uint64_t>(frames);
    out.media.byte_len = static_cast<std::uint64_t>(byte_len);
    return out;
  }));
  // An object that was created but never filled still has 0 frames and stops here.
  if (row.media.sample_rate == 0 || row.media.pcm_frames == 0)
    return std::unexpected(WorkspaceError::audio_unreadable());
  row.media.peaks = TRY(decode_peaks(row.peaks));
  // The explicit move is needed because a member of a local variable is not moved implicitly on
  // return; the peaks and seek index would be copied.
  return std::move(row.media);
}

// Length and chunk size are a snapshot: later changes to the stored row go unnoticed by this
// reader. The shared pointer keeps the vault alive as long as the reader.
VaultMediaReader::VaultMediaReader(std::shared_ptr<Vault> vault, const StoredMediaObject& object)
    : vault_(std::move(vault)), media_id_(object.id), byte_len_(object.byte_len), chunk_size_(object.chunk_size) {}

Result<VaultMediaReader> open_media_reader(std::shared_ptr<Vault> vault, std::string_view media_id) {
  // Must run before the pointer is moved into the reader on the next line.
  const auto object = TRY(get_media_object(*vault, media_id));
  return VaultMediaReader(std::move(vault), object);
}

// Serves at most one chunk per call, so callers must expect short reads. With 65536-byte chunks,
// position 65530 and a 100-byte buffer, it returns 6 bytes, and the next call loads chunk 1. A
// result of 0 means the end or an empty buffer.
std::expected<std::size_t, core::audio::ReadError> VaultMediaReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= byte_len_) return 0;
  const std::uint64_t index = position_ / chunk_size_;
  const std::uint64_t offset = position_ % chunk_size_;
  // The index starts unset, so even chunk 0 is loaded the first time. A failed load leaves the
  // cache and position as they were.
  if (cached_index_ != index) {
    auto chunk = read_media_chunk(*vault_, media_id_, index);
    if (!chunk)
      return std::unexpected(
          core::audio::ReadError{core::audio::ReadErrorKind::Other, chunk.error().message(), chunk.error()});
    cached_ = std::move(*chunk);
    cached_index_ = index;
  }
  // The chunk is shorter than the metadata promises. Returning 0 instead would look like a normal
  // end of stream.
  if (offset >= cached_.size()) {
    return std::unexpected(core::audio::ReadError{core::audio::ReadErrorKind::InvalidData,
                                                  "Corrupt chunk boundary in encrypted media.", std::nullopt});
  }
  // The last bound keeps bytes beyond the recorded length from being served if the final chunk is
  // longer.
  const std::uint64_t count =
      std::min({cached_.size() - offset, static_cast<std::uint64_t>(buffer.size()), byte_len_ - position_});
  std::memcpy(buffer.data(), cached_.data() + offset, static_cast<std::size_t>(count));
  position_ += count;
  return static_cast<std::size_t>(count);
}

// Only moves the position; the chunk is loaded by the next read, and not at all if it is still
// cached. Seeking past the end is allowed, and reads there return 0.
std::expected<std::uint64_t, core::audio::ReadError> VaultMediaReader::seek(core::audio::SeekFrom from,
                                                                            std::int64_t offset) {
  const std::uint64_t base = from == core::audio::SeekFrom::Start ? 0
                             : from == core::audio::SeekFrom::End ? byte_len_
                                                                  : position_;
  const auto next = moved(base, offset);
  if (!next) return std::unexpected(seek_error("Cannot seek before byte 0."));
  position_ = *next;
  return position_;
}

Result<OffsetMediaReader> OffsetMediaReader::create(VaultMediaReader inner, std::uint64_t start) {
  const std::uint64_t length = *inner.byte_len();
  // Refusing a start equal to the length guarantees a window of at least one byte.
  if (start >= length) return std::unexpected(WorkspaceError::audio_unreadable());
  // The range test comes first because the inner seek takes a signed offset.
  if (start > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      !inner.seek(core::audio::SeekFrom::Start, static_cast<std::int64_t>(start))) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  return OffsetMediaReader(std::move(inner), start, length - start);
}

// Relies on the inner reader already standing at start_ + position_, which create and seek
// establish and which advancing both by the same count preserves.
std::expected<std::size_t, core::audio::ReadError> OffsetMediaReader::read(std::span<std::uint8_t> buffer) {
  if (position_ >= window_) return 0;
  const std::uint64_t room = window_ - position_;
  if (buffer.size() > room) buffer = buffer.first(static_cast<std::size_t>(room));
  const auto count = TRY(inner_.read(buffer));
  position_ += count;
  return count;
}

// Positions count from the window's start. With a start of 1000 and a window of 4000, seeking -500
// from the end gives 3500 here and 4500 in the inner reader.
std::expected<std::uint64_t, core::audio::ReadError> OffsetMediaReader::seek(core::audio::SeekFrom from,
                                                                             std::int64_t offset) {
  const std::uint64_t base = from == core::audio::SeekFrom::Start ? 0
                             : from == core::audio::SeekFrom::End ? window_
                                                                  : position_;
  const auto next = moved(base, offset);
  // The first test keeps start_ + *next from wrapping, which the second needs for its comparison
  // with the signed limit.
  if (!next || *next > std::numeric_limits<std::uint64_t>::max() - start_ ||
      start_ + *next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(seek_error("Invalid audio offset."));
  }
  if (!inner_.seek(core::audio::SeekFrom::Start, static_cast<std::int64_t>(start_ + *next))) {
    return std::unexpected(seek_error("Invalid audio offset."));
  }
  // Set only after the inner seek succeeded, so a failed seek leaves both readers at matching
  // positions.
  position_ = *next;
  return position_;
}

namespace {

// The composite key allows one row per chunk index and serves the lookup in read_media_chunk. The
// cascade applies to real row deletion; setting deleted_at leaves the chunks in place. Plain
// CREATE TABLE fails if the tables already exist, so this belongs to a new database.
constexpr std::string_view kMediaTables = R"sql(
CREATE TABLE media_objects (
  id TEXT PRIMARY KEY,
  source_name TEXT NOT NULL,
  byte_len INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  codec TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'upload' CHECK (source IN ('upload', 'recording')),
  pcm_frames INTEGER NOT NULL DEFAULT 0,
  encoder_delay_frames INTEGER NOT NULL DEFAULT 0 CHECK(encoder_delay_frames >= 0),
  peaks BLOB NOT NULL DEFAULT X'',
  seek_index BLOB NOT NULL DEFAULT X'',
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE media_chunks (
  media_id TEXT NOT NULL REFERENCES media_objects(id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (media_id, chunk_index)
);
)sql";

}  // namespace

// The stored media objects and their chunks; created by opening::initialize in its order.
Status initialize(Connection& connection) { return connection.exec_or_error(kMediaTables); }

}  // namespace talvorin::vault::recording::media
