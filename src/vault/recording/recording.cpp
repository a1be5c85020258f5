/*
 * Turns a session's encoded byte stream into numbered chunk rows, with running totals on the media
 * object and the session. Bytes enter through `append` and collect in the archive buffer, which
 * hands chunks back through the callback made by `checkpoint`; that callback pairs each chunk with
 * the writer's current totals and commits it. `flush` drives the same path for what is still
 * pending, and `finish` must come last because it stores the digest and seek index of the whole
 * stream. The session's status is only read here, not changed. Live transcripts are encoded
 * separately, without touching the database.
 */
#include "vault/recording/recording.hpp"

#include <exception>

#include "core/base/try.hpp"
#include "vault/consent/consent.hpp"
#include "vault/row/blob_columns.hpp"
#include "vault/row/row_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "platform/log/log.hpp"

namespace talvorin::vault::recording {
namespace {

// Holds the vault's count of recording writes raised for its lifetime.
class RecordingWriteHold {
 public:
  explicit RecordingWriteHold(Vault& vault) : vault_(vault) { vault_.begin_recording_write(); }
  // A copy would lower the count a second time for one raise.
  RecordingWriteHold(const RecordingWriteHold&) = delete;
  RecordingWriteHold& operator=(const RecordingWriteHold&) = delete;
  ~RecordingWriteHold() { vault_.end_recording_write(); }

 private:
  Vault& vault_;
};

WorkspaceError db_failure() { return WorkspaceError::from_database_failure(); }

}  // namespace

// Dividing first and adding one for a remainder avoids the overflow that adding 47,999 to a huge
// count could cause: 48,001 frames give 1 + 1 = 2, and 96,000 give 2.
std::uint32_t duration_seconds(std::uint64_t pcm_frames) {
  const std::uint64_t seconds = pcm_frames / kRecordingSampleRate + (pcm_frames % kRecordingSampleRate != 0 ? 1 : 0);
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(seconds);
}

Status RecordingCheckpoint::commit(std::uint64_t chunk_index, std::span<const std::uint8_t> bytes) const {
  // Declared before the lock is taken, so it is destroyed after the call returns, on the failing
  // paths too.
  RecordingWriteHold hold(vault);
  return vault.with_write_connection([&](Connection& db) -> Status {
    // Checked at every checkpoint, before the first write, so a refused consent leaves the rows as
    // they were.
    TRY_VOID(consent::runtime::require_scope_for_id(db, session_id, domain::consent::ConsentScope::Recording));
    const auto index = static_cast<std::int64_t>(chunk_index);
    {
      // An unfinished chunk stored by a flush comes back under the same index once it holds more
      // bytes, so the later commit must replace the row.
      auto upsert =
          TRY(db.prepare_or_error("INSERT INTO media_chunks (media_id, chunk_index, data) VALUES (?1, ?2, ?3) "
                                  "ON CONFLICT (media_id, chunk_index) DO UPDATE SET data = excluded.data"));
      upsert.bind(1, media_id).bind(2, index);
      row::bind_blob(upsert, 3, bytes);
      if (upsert.step() != SQLITE_DONE) return std::unexpected(db_failure());
    }
    const std::uint32_t duration = duration_seconds(pcm_frames);
    const std::string now = now_rfc3339();
    {
      auto media = TRY(db.prepare_or_error(
          "UPDATE media_objects SET byte_len = ?2, pcm_frames = ?3, duration_seconds = ?4, updated_at = ?5, "
          "encoder_delay_frames = ?6 WHERE id = ?1"));
      // The length is computed, not added up, so storing a chunk again does not count it twice.
      // Chunks before this one are full: index 2 with 1,000 bytes gives 2 * 65,536 + 1,000 =
      // 132,072.
      media.bind(1, media_id)
          .bind(2, static_cast<std::int64_t>(chunk_index * core::audio::archive::kChunkSize + bytes.size()));
      media.bind(3, static_cast<std::int64_t>(pcm_frames)).bind(4, static_cast<std::int64_t>(duration)).bind(5, now);
      media.bind(6, static_cast<std::int64_t>(encoder_delay_frames));
      TRY_VOID(media.run());
    }
    // A session that has left "Recording" matches no row and keeps its duration, while the commit
    // still succeeds.
    auto session = TRY(db.prepare_or_error(
        "UPDATE sessions SET duration_seconds = ?2, updated_at = ?3 WHERE id = ?1 AND status = 'Recording'"));
    session.bind(1, session_id).bind(2, static_cast<std::int64_t>(duration)).bind(3, now);
    return session.run();
  });
}

RecordingWriter::RecordingWriter(std::shared_ptr<Vault> vault, std::string session_id, std::string media_id)
    : session_id_(std::move(session_id)), media_id_(std::move(media_id)), vault_(std::move(vault)) {}

Result<RecordingWriter> RecordingWriter::create(std::shared_ptr<Vault> vault, std::string session_id) {
  auto media_id = vault->with_connection([&](Connection& db) -> Result<std::string> {
    auto stmt =
        db.prepare("SELECT media_id FROM sessions WHERE id = ?1 AND status = 'Recording' AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(db_failure());
    stmt->bind(1, session_id);
    auto found = stmt->next_row();
    // An unknown, deleted or no longer recording session gives the same database failure as a
    // failed read.
    if (!found || !*found) return std::unexpected(db_failure());
    return row::text(*stmt, 0);
  });
  if (!media_id) return std::unexpected(media_id.error());
  return RecordingWriter(std::move(vault), std::move(session_id), std::move(*media_id));
}

// The callback holds `this` and reads the totals when it runs, so it must be used before the
// writer is moved or destroyed.
core::audio::archive::ChunkCallback RecordingWriter::checkpoint() const {
  return [this](std::uint64_t index, std::span<const std::uint8_t> bytes) {
    return RecordingCheckpoint{*vault_, session_id_, media_id_, pcm_frames_, encoder_delay_frames_}.commit(index,
                                                                                                           bytes);
  };
}

Result<bool> RecordingWriter::append(std::span<const std::uint8_t> bytes, std::uint64_t pcm_frames) {
  // The total may repeat but not go back.
  if (pcm_frames < pcm_frames_) return std::unexpected(WorkspaceError::audio_unreadable());
  // Set before the buffer is fed, because a chunk completed inside that call is committed with
  // this total.
  pcm_frames_ = pcm_frames;
  return buffer_.append(bytes, checkpoint());
}

Status RecordingWriter::flush() { return buffer_.flush(checkpoint()); }

Status RecordingWriter::finish() && {
  // Spans both the flush and the digest update, so the count does not drop between them; the hold
  // inside each commit nests in this one.
  RecordingWriteHold hold(*vault_);
  TRY_VOID(buffer_.flush(checkpoint()));
  const auto metadata = TRY(buffer_.metadata());
  return vault_->with_write_connection([&](Connection& db) -> Status {
    // `finish_recording_media` uses this seek index and rebuilds one from the stored stream when
    // it is empty.
    auto stmt = db.prepare("UPDATE media_objects SET sha256 = ?2, seek_index = ?3 WHERE id = ?1");
    if (!stmt) return std::unexpected(db_failure());
    stmt->bind(1, media_id_).bind(2, metadata.sha256);
    row::bind_blob(*stmt, 3, metadata.seek_index);
    if (stmt->step() != SQLITE_DONE) return std::unexpected(db_failure());
    return {};
  });
}

std::optional<std::string> encode_live_draft(std::string_view session_id,
                                             const std::optional<domain::recording::LiveTranscript>& transcript) {
  if (!transcript || transcript->lines.empty()) return std::nullopt;
  if (transcript->session_id != session_id) {
    platform::log::warning("live draft not saved kind=session_mismatch");
    return std::nullopt;
  }
  std::string text;
  // `dump` throws on text that is not valid UTF-8; the draft is then dropped and the caller
  // carries on.
  try {
    text = transcript->to_json().dump();
  } catch (const std::exception&) {
    platform::log::warning("live draft not saved kind=encoding");
    return std::nullopt;
  }
  // The limit counts encoded bytes, and exactly 16,777,216 still passes.
  if (text.size() > kMaxLiveDraftBytes) {
    platform::log::warning("live draft not saved kind=size_limit");
    return std::nullopt;
  }
  return text;
}

}  // namespace talvorin::vault::recording
