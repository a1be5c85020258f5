// The seek index of a stored stream: the byte offset of every 64th ADTS frame (frames 0, 64,
// 128, ...) as little-endian unsigned 32-bit values. The builder parses the stream as it
// arrives and accepts only mono AAC-LC at 48 kHz, one raw data block per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio::index {

inline constexpr std::uint64_t kFramesPerEntry = 64;
inline constexpr std::uint64_t kPcmFramesPerAdtsFrame = 1024;
inline constexpr std::size_t kMaxIndexBytes = 32768;

WorkspaceError audio_too_large();

class SeekIndexBuilder {
 public:
  // Walks every complete frame; a trailing partial frame waits for the next call.
  Status push(std::span<const std::uint8_t> bytes);
  // Only with no partial frame pending and at least one frame seen.
  Result<std::vector<std::uint8_t>> finish() const;
  // For a stream cut off by a crash: a trailing partial frame is ignored.
  Result<std::vector<std::uint8_t>> finish_recovered() const;
  std::uint64_t frames() const { return frames_; }
  // Where the last complete frame ends.
  std::uint64_t complete_bytes() const { return next_offset_; }

 private:
  Result<std::size_t> header_length(std::span<const std::uint8_t> header) const;
  Status accept_frame(std::size_t length);
  std::vector<std::uint8_t> encoded() const;

  std::vector<std::uint8_t> partial_;
  std::size_t partial_length_ = 0;  // the pending frame's length once its header was read
  std::uint64_t next_offset_ = 0;
  std::uint64_t frames_ = 0;
  std::vector<std::uint32_t> offsets_;
};

// The offsets of a stored index, checked against the stream's byte length.
Result<std::vector<std::uint32_t>> validated_offsets(std::span<const std::uint8_t> index, std::uint64_t byte_len);

}  // namespace talvorin::core::audio::index
