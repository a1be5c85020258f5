// The capture and encoder worker's requests as they travel: microphones, recording, dictation
// and voice-setup capture, clip playback and encoding a file's audio.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire_enums.hpp"

namespace talvorin::protocol::request {

struct ListInputs {};
struct RequestMicrophoneAccess {};
struct MicrophoneAccessStatus {};
struct MonitorInput {
  std::optional<std::string> device_id;  // null: stop monitoring
  friend bool operator==(const MonitorInput&, const MonitorInput&) = default;
};
struct StartCapture {
  std::string device_id;
  friend bool operator==(const StartCapture&, const StartCapture&) = default;
};
struct StartDictationCapture {
  std::string device_id;
  friend bool operator==(const StartDictationCapture&, const StartDictationCapture&) = default;
};
struct StopDictationCapture {};
struct StartEnrollmentCapture {
  std::string device_id;
  friend bool operator==(const StartEnrollmentCapture&, const StartEnrollmentCapture&) = default;
};
struct StopEnrollmentCapture {};
struct PlayEnrollmentClip {
  std::uint64_t samples = 0;  // float32, so payload_bytes is four times as many
  std::uint64_t payload_bytes = 0;
  friend bool operator==(const PlayEnrollmentClip&, const PlayEnrollmentClip&) = default;
};
struct StopEnrollmentPlayback {};
struct PauseCapture {};
struct ResumeCapture {};
struct StopCapture {};
struct EncodeBegin {
  std::uint32_t sample_rate = 0;
  friend bool operator==(const EncodeBegin&, const EncodeBegin&) = default;
};
struct EncodeAudio {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
  bool utility = false;
  friend bool operator==(const EncodeAudio&, const EncodeAudio&) = default;
};
struct EncodeEnd {};

}  // namespace talvorin::protocol::request
