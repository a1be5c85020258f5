// MicrophoneAccess: the system's microphone permission, asked of a capture worker through
// its owner's capture client; a permission not yet decided makes the worker ask the user.
// Keeps no state; concurrent queries go through the client and may be answered in any order.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "core/ipc/workspace_error.hpp"
#include "domain/recording/microphone.hpp"
#include "ondevice/capture/capture_client.hpp"

namespace talvorin::services::microphone {

using domain::recording::MicrophoneAccessStatus;

class MicrophoneAccess {
 public:
  explicit MicrophoneAccess(std::shared_ptr<ondevice::capture::CaptureClient> client) : client_(std::move(client)) {}

  Result<MicrophoneAccessStatus> status(std::optional<std::stop_token> cancel = std::nullopt);
  // Asks the user when the permission is undecided; a decided one is never asked again.
  Result<MicrophoneAccessStatus> request(std::optional<std::stop_token> cancel = std::nullopt);

 private:
  Result<ondevice::worker_codec::Response> ask(ondevice::worker_codec::Request request,
                                               const std::optional<std::stop_token>& cancel);
  std::shared_ptr<ondevice::capture::CaptureClient> client_;
};

// The sentence for a permission that is not granted; none when it is.
std::optional<WorkspaceError> denied_access_error(MicrophoneAccessStatus status);

}  // namespace talvorin::services::microphone
