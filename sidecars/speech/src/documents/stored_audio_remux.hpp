// Puts a session's stored AAC (an ADTS stream) into an M4A file without re-encoding: packets
// are copied with their timestamps shifted by the encoder's priming, so the file's edit list
// starts at the first real sample and lasts exactly the recorded number of samples.
// Blocking, one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "frames/wire.hpp"

namespace speech::documents {

enum class StoredAudioRemuxError : std::uint8_t { InvalidRequest, UnsupportedContainer, RemuxFailed };

inline constexpr std::uint64_t kMaxRemuxFrames = 432000000;
inline constexpr std::size_t kMaxRemuxPathBytes = 4096;

std::expected<void, StoredAudioRemuxError> remux_stored_audio(const frames::request::RemuxAudio& request);

}  // namespace speech::documents
