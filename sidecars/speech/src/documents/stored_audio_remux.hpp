// Puts a session's stored AAC (an ADTS stream) into an M4A file without re-encoding: packets
// are copied with their timestamps shifted by the encoder's priming, so the file's edit list
// starts at the first real sample and lasts exactly the recorded number of samples.
// Blocking, one caller at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace speech::documents {

enum class StoredAudioRemuxError : std::uint8_t { InvalidRequest, UnsupportedContainer, RemuxFailed };

inline constexpr std::uint64_t kMaxRemuxFrames = 432000000;
inline constexpr std::size_t kMaxRemuxPathBytes = 4096;

struct StoredAudioRemuxRequest {
  std::string input_path;
  std::string output_path;
  std::uint64_t frames = 0;
  std::uint32_t encoder_delay_frames = 0;
};

// All four keys required, of their exact types; other keys are ignored.
std::optional<StoredAudioRemuxRequest> read_remux_request(const nlohmann::json& header);

std::expected<void, StoredAudioRemuxError> remux_stored_audio(const StoredAudioRemuxRequest& request);

}  // namespace speech::documents
