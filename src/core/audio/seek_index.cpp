/*
 * Cuts an ADTS stream, arriving in pieces of arbitrary size, into frames and notes where every
 * 64th one starts. push measures whole frames in place and carries an incomplete one over to the
 * next call; accept_frame advances the running offset. Once the stream has ended, one of the two
 * finish methods serialises the offsets, and validated_offsets reads such bytes back, checking
 * them against the stream's length.
 */
#include "core/audio/seek_index.hpp"

#include <algorithm>
#include <limits>

#include "core/base/try.hpp"

namespace talvorin::core::audio::index {
namespace {

constexpr std::size_t kHeaderBytes = 7;

}  // namespace

WorkspaceError audio_too_large() {
  return WorkspaceError(WorkspaceErrorCode::AudioTooLarge, "Choose a file smaller than 2 GB.");
}

// Reads up to h[6], so the caller must supply all kHeaderBytes.
Result<std::size_t> SeekIndexBuilder::header_length(std::span<const std::uint8_t> h) const {
  // 0xF1 also says that no checksum follows, which is why seven bytes are the whole header.
  const bool sync = h[0] == 0xFF && h[1] == 0xF1;
  // The mask keeps the profile and sampling-rate index and drops the private bit and the top
  // channel bit.
  const bool lc_48k = (h[2] & 0xFC) == 0x4C;
  const int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
  const bool one_block = (h[6] & 0x03) == 0;
  // A 13-bit length spread over three bytes, header included: 0x40, 0x20, 0x7F give 0 + 256 + 3 =
  // 259. Requiring at least 8 means a frame has some payload and push always moves forward.
  const std::size_t length = (static_cast<std::size_t>(h[3] & 0x03) << 11) | (static_cast<std::size_t>(h[4]) << 3) |
                             (static_cast<std::size_t>(h[5]) >> 5);
  if (!sync || !lc_48k || channels != 1 || !one_block || length < 8) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  return length;
}

Status SeekIndexBuilder::accept_frame(std::size_t length) {
  // The entry is the frame's start, so it is stored before the length is added. The 32-bit limit
  // is tested only where an entry is written.
  if (frames_ % kFramesPerEntry == 0) {
    if (next_offset_ > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(audio_too_large());
    offsets_.push_back(static_cast<std::uint32_t>(next_offset_));
  }
  ++frames_;
  next_offset_ += length;
  return {};
}

Status SeekIndexBuilder::push(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  // Complete a frame left over from the previous call first.
  while (!partial_.empty()) {
    // The target is first the header, then the whole frame. With 3 bytes pending, 4 more complete
    // the header; if it says 200, the next round wants 193 more.
    const std::size_t need = partial_length_ == 0 ? kHeaderBytes : partial_length_;
    const std::size_t take = std::min(need - partial_.size(), bytes.size() - pos);
    partial_.insert(partial_.end(), bytes.begin() + pos, bytes.begin() + pos + take);
    pos += take;
    if (partial_.size() < need) return {};
    if (partial_length_ == 0) {
      partial_length_ = TRY(header_length(partial_));
      if (partial_.size() < partial_length_) continue;
    }
    TRY_VOID(accept_frame(partial_length_));
    partial_.clear();
    partial_length_ = 0;
  }
  while (pos < bytes.size()) {
    const std::size_t remaining = bytes.size() - pos;
    if (remaining < kHeaderBytes) {
      // partial_length_ is 0 here, which tells the next call that the header itself is still
      // incomplete.
      partial_.assign(bytes.begin() + pos, bytes.end());
      return {};
    }
    const std::size_t length = TRY(header_length(bytes.subspan(pos, kHeaderBytes)));
    if (remaining < length) {
      partial_.assign(bytes.begin() + pos, bytes.end());
      partial_length_ = length;
      return {};
    }
    TRY_VOID(accept_frame(length));
    pos += length;
  }
  return {};
}

std::vector<std::uint8_t> SeekIndexBuilder::encoded() const {
  std::vector<std::uint8_t> out;
  out.reserve(offsets_.size() * 4);
  for (const std::uint32_t offset : offsets_) {
    // Lowest byte first whatever the host's order: 0x00012345 is written as 45 23 01 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(offset >> shift));
  }
  return out;
}

Result<std::vector<std::uint8_t>> SeekIndexBuilder::finish() const {
  if (!partial_.empty() || frames_ == 0) return std::unexpected(WorkspaceError::audio_unreadable());
  return encoded();
}

Result<std::vector<std::uint8_t>> SeekIndexBuilder::finish_recovered() const {
  if (frames_ == 0) return std::unexpected(WorkspaceError::audio_unreadable());
  return encoded();
}

Result<std::vector<std::uint32_t>> validated_offsets(std::span<const std::uint8_t> index, std::uint64_t byte_len) {
  // At least one entry is required, so a successful result is never empty.
  if (index.size() < 4 || index.size() > kMaxIndexBytes || index.size() % 4 != 0) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  std::vector<std::uint32_t> offsets;
  offsets.reserve(index.size() / 4);
  for (std::size_t i = 0; i < index.size(); i += 4) {
    const std::uint32_t offset =
        static_cast<std::uint32_t>(index[i]) | (static_cast<std::uint32_t>(index[i + 1]) << 8) |
        (static_cast<std::uint32_t>(index[i + 2]) << 16) | (static_cast<std::uint32_t>(index[i + 3]) << 24);
    // Offsets start at 0 and rise strictly, so 0, 900, 900 is refused.
    const bool first_ok = offsets.empty() ? offset == 0 : offset > offsets.back();
    if (!first_ok || offset >= byte_len) return std::unexpected(WorkspaceError::audio_unreadable());
    offsets.push_back(offset);
  }
  return offsets;
}

}  // namespace talvorin::core::audio::index
