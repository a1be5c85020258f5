// Stored session audio read back: the media object's metadata, single chunks through the
// incremental blob interface, a seekable reader over all chunks (one chunk cached), a window
// reader from a byte offset, and a session's playback description.
//
// Readers are plain values of one owner; they take the vault's connection lock only inside
// each chunk read, never between reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "core/audio/media_source.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::recording::media {

struct StoredMediaObject {
  std::string id;
  std::uint64_t byte_len = 0;
  std::uint64_t chunk_size = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t pcm_frames = 0;
  std::uint32_t encoder_delay_frames = 0;
  std::vector<std::uint8_t> seek_index;
};

// Fills the record from the columns id, byte_len, chunk_size, sample_rate, pcm_frames,
// encoder_delay_frames, seek_index, found by name.
struct MediaObjectRow {
  static Result<StoredMediaObject> read(const Statement& stmt);
};

struct PlaybackMedia {
  std::string media_id;
  std::uint32_t sample_rate = 0;
  std::uint64_t pcm_frames = 0;
  std::vector<float> peaks;
  std::uint32_t encoder_delay_frames = 0;
  std::vector<std::uint8_t> seek_index;
  std::uint64_t byte_len = 0;
  std::int64_t revision = 0;
};

inline constexpr std::size_t kPeakCount = 100;

Result<StoredMediaObject> query_media_object(Connection& connection, std::string_view media_id);
// A new media object with nothing stored yet: AAC in ADTS at 48 kHz mono, 64 KiB chunks.
// `source` is "recording" or "upload".
Status insert_empty_media(Connection& connection, std::string_view media_id, std::string_view source_name,
                          std::string_view source, std::string_view now);
Result<bool> has_playback_media(Connection& connection, std::string_view session_id);
// 400 bytes of 100 little-endian floats, each finite and within 0.0..1.0.
Result<std::vector<float>> decode_peaks(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_peaks(std::span<const float> peaks);

Result<StoredMediaObject> get_media_object(Vault& vault, std::string_view media_id);
Result<std::vector<std::uint8_t>> read_media_chunk(Vault& vault, std::string_view media_id, std::uint64_t chunk_index);
Result<PlaybackMedia> playback_media(Vault& vault, std::string_view session_id);

// The stored media objects and their chunks; created by opening::initialize in its order.
Status initialize(Connection& connection);

class VaultMediaReader final : public core::audio::MediaSource {
 public:
  VaultMediaReader(std::shared_ptr<Vault> vault, const StoredMediaObject& object);

  std::expected<std::size_t, core::audio::ReadError> read(std::span<std::uint8_t> buffer) override;
  std::expected<std::uint64_t, core::audio::ReadError> seek(core::audio::SeekFrom from, std::int64_t offset) override;
  bool is_seekable() const override { return true; }
  std::optional<std::uint64_t> byte_len() const override { return byte_len_; }
  std::uint64_t position() const { return position_; }

 private:
  std::shared_ptr<Vault> vault_;
  std::string media_id_;
  std::uint64_t byte_len_;
  std::uint64_t chunk_size_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> cached_index_;
  std::vector<std::uint8_t> cached_;
};

// At position 0 with nothing cached; the seek index is not kept.
Result<VaultMediaReader> open_media_reader(std::shared_ptr<Vault> vault, std::string_view media_id);

// The bytes from `start` to the end, presented as a stream from 0.
class OffsetMediaReader final : public core::audio::MediaSource {
 public:
  static Result<OffsetMediaReader> create(VaultMediaReader inner, std::uint64_t start);

  std::expected<std::size_t, core::audio::ReadError> read(std::span<std::uint8_t> buffer) override;
  std::expected<std::uint64_t, core::audio::ReadError> seek(core::audio::SeekFrom from, std::int64_t offset) override;
  bool is_seekable() const override { return true; }
  std::optional<std::uint64_t> byte_len() const override { return window_; }

 private:
  OffsetMediaReader(VaultMediaReader inner, std::uint64_t start, std::uint64_t window)
      : inner_(std::move(inner)), start_(start), window_(window) {}
  VaultMediaReader inner_;
  std::uint64_t start_;
  std::uint64_t window_;
  std::uint64_t position_ = 0;
};

}  // namespace talvorin::vault::recording::media
