// A seekable byte source that the audio decoders read stored audio from. Errors carry a kind
// (as a stream reader would report them) and, for failures of the store below, its error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio {

enum class ReadErrorKind { Other, InvalidData, InvalidInput };

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Other;
  std::string message;
  std::optional<WorkspaceError> cause;
};

enum class SeekFrom { Start, End, Current };

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Reads at most `buffer.size()` bytes; 0 at the end of the stream.
  virtual std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer) = 0;
  // Returns the new position.
  virtual std::expected<std::uint64_t, ReadError> seek(SeekFrom from, std::int64_t offset) = 0;
  virtual bool is_seekable() const = 0;
  virtual std::optional<std::uint64_t> byte_len() const = 0;
};

}  // namespace talvorin::core::audio
