// The page's inputs that start a recording, choose the microphone to preview and read the live
// transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/session/session_type.hpp"

namespace talvorin::domain::recording {

inline constexpr std::size_t kMaxDeviceIdBytes = 512;

// 1 to 512 bytes with no control character; else "Choose an available microphone.".
Result<std::string> validate_device_id(std::string_view device_id);

struct ValidatedStartRecording {
  std::string client_id;
  session::SessionType type = session::SessionType::FollowUp;
  std::string date;
  std::string device_id;
  std::vector<consent::ConsentChange> consents;
};

struct StartRecordingInput {
  std::string client_id;
  session::SessionType type = session::SessionType::FollowUp;
  std::string date;
  std::string device_id;
  std::vector<consent::ConsentChange> consents;

  // An object with exactly these keys, or an array of the values in key order.
  static Result<StartRecordingInput> from_json(const nlohmann::json& value);
  Result<ValidatedStartRecording> validate() const;
};

struct MicrophonePreviewInput {
  std::optional<std::string> device_id;
  static Result<MicrophonePreviewInput> from_json(const nlohmann::json& value);
};

// The input of the page's live transcript read: {`id`, `afterRevision`}; other keys refused.
struct LiveTranscriptReadInput {
  std::string id;
  std::optional<std::uint32_t> after_revision;
  static Result<LiveTranscriptReadInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::recording
