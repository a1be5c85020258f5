// The seek index of a stored ADTS stream (48 kHz mono AAC-LC), rebuilt incrementally: the byte
// offset of every 64th frame as little-endian 32-bit values. Bytes of a frame cut off at the
// end wait for more; the total of complete frames tells where the last whole frame ends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipc/workspace_error.hpp"

namespace talvorin::speech::client_audio_export {

class SeekIndexBuilder {
 public:
  Status push(std::span<const std::uint8_t> bytes);
  // The index, once at least one whole frame was seen; a trailing partial frame is ignored.
  Result<std::vector<std::uint8_t>> finish_recovered() const;
  std::uint64_t complete_bytes() const { return complete_bytes_; }

 private:
  std::vector<std::uint8_t> pending_;
  std::uint64_t complete_bytes_ = 0;
  std::uint64_t frames_ = 0;
  std::vector<std::uint8_t> index_;
};

}  // namespace talvorin::speech::client_audio_export
