// The recording writer: a session's encoded stream stored as 64 KiB chunks of its media
// object while it is recorded, with a durable checkpoint after every chunk and whenever the
// owner flushes, so that a crash loses at most the bytes since the last checkpoint.
//
// A writer has one owner and is never shared between threads. Each checkpoint raises the
// vault's count of recording writes before it asks for the write lock and lowers it after
// both locks are released, so that imports give way to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/recording/live_transcript.hpp"
#include "core/audio/archive_buffer.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::recording {

inline constexpr std::uint64_t kRecordingSampleRate = 48000;
inline constexpr std::size_t kMaxLiveDraftBytes = 16777216;

// ceil(frames / 48,000); 0 frames give 0.
std::uint32_t duration_seconds(std::uint64_t pcm_frames);

// One durable commit of the chunk being written.
struct RecordingCheckpoint {
  Vault& vault;
  std::string_view session_id;
  std::string_view media_id;
  std::uint64_t pcm_frames = 0;
  std::uint32_t encoder_delay_frames = 0;

  Status commit(std::uint64_t chunk_index, std::span<const std::uint8_t> bytes) const;
};

class RecordingWriter {
 public:
  // For a session in status "Recording"; writes nothing.
  static Result<RecordingWriter> create(std::shared_ptr<Vault> vault, std::string session_id);

  RecordingWriter(RecordingWriter&&) noexcept = default;
  RecordingWriter& operator=(RecordingWriter&&) noexcept = default;

  // The next piece of the stream and the running PCM frame total reported with it. True when
  // at least one chunk was completed and committed during this call.
  Result<bool> append(std::span<const std::uint8_t> bytes, std::uint64_t pcm_frames);
  // Commits every complete chunk still pending, then the unfinished one as a checkpoint.
  Status flush();
  // The last flush, then the stream's digest and seek index on the media object.
  Status finish() &&;

  void set_encoder_delay_frames(std::uint32_t frames) { encoder_delay_frames_ = frames; }
  const std::string& session_id() const { return session_id_; }
  const std::string& media_id() const { return media_id_; }
  std::uint64_t pcm_frames() const { return pcm_frames_; }
  std::uint32_t encoder_delay_frames() const { return encoder_delay_frames_; }
  // The index of the chunk being filled and the bytes not yet stored as a full chunk.
  std::uint64_t chunk_index() const { return buffer_.chunk_index(); }
  std::size_t pending_bytes() const { return buffer_.pending_bytes(); }

 private:
  RecordingWriter(std::shared_ptr<Vault> vault, std::string session_id, std::string media_id);
  core::audio::archive::ChunkCallback checkpoint() const;

  std::string session_id_;
  std::string media_id_;
  core::audio::archive::ArchiveBuffer buffer_;
  std::shared_ptr<Vault> vault_;
  std::uint64_t pcm_frames_ = 0;
  std::uint32_t encoder_delay_frames_ = 0;
};

// The text kept in `sessions.live_draft`, or none when the transcript does not qualify
// (no lines, another session, not encodable, above 16 MiB).
std::optional<std::string> encode_live_draft(std::string_view session_id,
                                             const std::optional<domain::recording::LiveTranscript>& transcript);

}  // namespace talvorin::vault::recording
