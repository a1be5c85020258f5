// Session records that travel inside worker replies: dictation text events and microphones,
// with the checks the replies rely on. Only what the protocol needs of them lives here. Plain
// values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"
#include "protocol/capture.hpp"
#include "protocol/dictation.hpp"
#include "protocol/transcription.hpp"

namespace talvorin::ondevice::worker_codec {

using ::talvorin::protocol::DictationDelta;

// At most 2 events, texts together at most 32,768 bytes, each text at most 4,096
// characters without control characters other than tab and line feed.
bool validate_dictation_batch(const std::vector<DictationDelta>& events);

using ::talvorin::protocol::Microphone;

// 1 to 512 bytes without control characters, else "Choose an available microphone.".
Result<std::string> validate_device_id(std::string_view id);

}  // namespace talvorin::ondevice::worker_codec
