// The session's stored AAC stream as a recording writes it: appends that commit each full
// 64 KiB chunk, flushes of the partial chunk, and the closing write. One owner at a time; the
// vault's recording writer implements it (vault_audio_writer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::recording {

class SessionAudioWriter {
 public:
  virtual ~SessionAudioWriter() = default;
  // True when at least one chunk was committed.
  virtual Result<bool> append(std::span<const std::uint8_t> bytes, std::uint64_t frames) = 0;
  virtual Status flush() = 0;
  virtual Status finish() = 0;
  virtual void set_encoder_delay_frames(std::uint32_t frames) = 0;
};

// Opens the writer of a session whose status is "Recording".
using SessionAudioWriterFactory = std::function<Result<std::unique_ptr<SessionAudioWriter>>(
    const std::shared_ptr<vault::Vault>&, const std::string&)>;

}  // namespace talvorin::services::recording
