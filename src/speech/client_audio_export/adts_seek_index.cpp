/*
 * Splits a byte stream, fed in chunks of any size, into ADTS frames and notes where every 64th one
 * starts; push keeps an unfinished frame in pending_ for the next call.
 */
#include "speech/client_audio_export/adts_seek_index.hpp"

namespace talvorin::speech::client_audio_export {

Status SeekIndexBuilder::push(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (pending_.size() - at >= 7) {
    const std::uint8_t* h = pending_.data() + at;
    const unsigned channels = ((h[2] & 0x01u) << 2) | (h[3] >> 6);
    // The 13-bit length spans three bytes and includes the header: low bits 01 in h[3], 0x20 in
    // h[4] and 0x40 in h[5] give 2048 + 256 + 2 = 2306.
    const std::size_t length = (std::size_t{h[3] & 0x03u} << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
    // Accepts an MPEG-4 header without checksum, with one data block and at least one payload
    // byte.
    if (h[0] != 0xFF || h[1] != 0xF1 || (h[2] & 0xFC) != 0x4C || channels != 1 || (h[6] & 0x03) != 0 || length < 8) {
      return std::unexpected(WorkspaceError::audio_unreadable());
    }
    if (pending_.size() - at < length) break;
    // Frames 0, 64, 128 and so on get an entry; offset 0x1234 is stored as 34 12 00 00.
    if (frames_ % 64 == 0) {
      if (complete_bytes_ > 0xFFFF'FFFFull) {
        return std::unexpected(WorkspaceError(WorkspaceErrorCode::AudioTooLarge, "Choose a file smaller than 2 GB."));
      }
      const auto offset = static_cast<std::uint32_t>(complete_bytes_);
      for (int shift = 0; shift < 32; shift += 8) index_.push_back(static_cast<std::uint8_t>(offset >> shift));
    }
    ++frames_;
    complete_bytes_ += length;
    at += length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
  return {};
}

Result<std::vector<std::uint8_t>> SeekIndexBuilder::finish_recovered() const {
  if (frames_ == 0) return std::unexpected(WorkspaceError::audio_unreadable());
  return index_;
}

}  // namespace talvorin::speech::client_audio_export
