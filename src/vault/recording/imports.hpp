// Audio import sessions: the chunks of an imported stream are written while the file is
// converted, then the import is published ("Audio ready") or failed. Chunk writes,
// publication and failure never queue on the vault's locks: they go through the import
// connection protocol (`Vault::with_import_connection`), which only tries the locks, gives
// way to recording writes and to every other writer, and keeps each transaction short.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "core/audio/archive_buffer.hpp"
#include "core/audio/native_pcm.hpp"
#include "core/audio/probed_audio.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::recording::imports {

inline constexpr std::size_t kMaxBatchBytes = 4 * core::audio::archive::kChunkSize;
inline constexpr const char* kInterruptedReason = "Audio preparation was interrupted. Choose the file again.";

struct ImportPublication {
  std::string session_id;
  std::string media_id;
  core::audio::archive::ArchiveMetadata archive;
  core::audio::playback::AudioOverview overview;
  std::uint32_t encoder_delay_frames = 0;
};

struct CreatedImport {
  domain::session::SessionRecord session;
  std::string media_id;
};

// The session (status "Importing") and its empty media object, with the participants'
// consents; an audited write like any other creation.
Result<CreatedImport> create_import_session(Vault& vault, const domain::session::CreateSessionInput& input,
                                            const core::audio::probe::ProbedAudio& source);
// Inside the caller's transaction: the import is still running and may still store audio.
Status require_import(Connection& connection, std::string_view session_id, std::string_view media_id);
// At the workspace open: every import left running is failed and its chunks removed.
Status recover_interrupted(Connection& connection, std::string_view now);

// Stores 1 to 4 chunks from `first_chunk` on; a repeated index replaces the chunk.
Status append_import_chunks(Vault& vault, std::string_view session_id, std::string_view media_id,
                            std::uint64_t first_chunk, std::span<const std::uint8_t> bytes, std::stop_token cancel);
Result<domain::session::SessionRecord> publish_import(Vault& vault, const core::audio::probe::ProbedAudio& source,
                                                      const ImportPublication& publication, std::stop_token cancel);
// Removes the chunks in small batches, then marks the session "Import failed".
Status fail_import(Vault& vault, std::string_view session_id, std::string_view media_id, std::string_view reason);

}  // namespace talvorin::vault::recording::imports
