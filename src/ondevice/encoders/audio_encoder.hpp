// AudioEncoder: how an audio import turns decoded mono samples into stored AAC-LC (48 kHz,
// mono, ADTS). The sink receives whole ADTS packets in stream order, only from inside `push`
// and `finish`, on the caller's thread. One caller at a time; dropping an encoder stops its
// encoder children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::ondevice::encoders {

using AacSink = std::function<Status(std::span<const std::byte>)>;

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // Sample rate `push` expects, in Hz.
  virtual std::uint32_t input_rate() const = 0;
  // Priming frames at 48 kHz at the start of the produced stream.
  virtual std::uint32_t delay_frames() const = 0;
  virtual Status push(std::span<const float> samples, const AacSink& sink) = 0;
  // 48 kHz frames encoded, priming excluded.
  virtual Result<std::uint64_t> finish(const AacSink& sink) = 0;
};

inline constexpr std::string_view kPrepareAudioFailed = "Couldn't prepare this audio. Try again.";
inline constexpr std::string_view kImportCancelled = "Audio import cancelled.";

inline WorkspaceError prepare_failed() { return WorkspaceError::internal(std::string(kPrepareAudioFailed)); }
inline WorkspaceError import_cancelled() { return WorkspaceError::cancelled(std::string(kImportCancelled)); }

// `encoded_frames` when it is the floor or ceiling of input_frames x 48,000 / input_rate and
// the input is a valid length; else "This file couldn't be read as audio.".
Result<std::uint64_t> validate_encoded_frames(std::uint64_t input_frames, std::uint32_t input_rate,
                                              std::uint64_t encoded_frames);

// The byte range of each ADTS packet (AAC-LC, 48 kHz, mono, one raw block) in order.
Result<std::vector<std::pair<std::size_t, std::size_t>>> complete_packet_ranges(std::span<const std::byte> bytes);

}  // namespace talvorin::ondevice::encoders
