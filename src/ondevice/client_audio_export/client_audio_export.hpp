// client_audio_export/: session audio in client record exports, remuxed by a document worker
// child through document/.
//
// A session's stored audio as an M4A file in a client records export: the stored AAC stream is
// re-read and checked against its stored description, staged in a private folder beside the
// destination, remuxed by a document worker child with the encoder priming trimmed, checked,
// and published without overwriting anything. Blocking; call it from the export's blocking
// thread. `stop` (the export's cancellation) is checked throughout.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/audio/media_source.hpp"
#include "core/ipc/workspace_error.hpp"
#include "ondevice/document/document_runner.hpp"

namespace talvorin::ondevice::client_audio_export {

// What the export reads of the stored audio object.
struct StoredAudioDescription {
  std::uint64_t byte_length = 0;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t encoder_delay_frames = 0;
  std::vector<std::uint8_t> seek_index;
};

// Finds the worker executable; its error is returned as it stands.
using ResolveExecutable = std::function<Result<std::filesystem::path>()>;

// `reader` holds the stored AAC bytes (the vault's media reader in the app); it is read from the start.
Status remux(const ResolveExecutable& resolve_executable, core::audio::MediaSource& reader,
             const StoredAudioDescription& stored, const std::filesystem::path& destination, std::stop_token stop);

// A regular file (not a link) of 1 byte to 2 GiB holding an M4A whose default track is AAC and
// decodes as 48 kHz mono.
Status validate_m4a(const std::filesystem::path& path);

}  // namespace talvorin::ondevice::client_audio_export
