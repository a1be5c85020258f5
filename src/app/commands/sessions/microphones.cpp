/*
 * Answers the page's questions about microphones outside a recording. The handlers all work
 * through the RecordingService: permission status and preview are calls on it, while the
 * permission request and the device list go to its capture side. Each enters the workspace before
 * using the service.
 */
#include "app/commands/sessions/microphones.hpp"

#include <variant>

#include "app/commands/workspace_command.hpp"
#include "domain/recording/microphone.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "services/microphone/microphone_access.hpp"
#include "services/recording/recording_service.hpp"

namespace talvorin::app::commands::sessions {
namespace {

using services::recording::RecordingService;

// Sends the status as a plain JSON string, so reading and requesting access answer in the same
// form.
Json access_word(domain::recording::MicrophoneAccessStatus status) {
  return std::string(domain::recording::as_str(status));
}

Result<Json> get_microphone_access(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  return access_word(TRY(service->microphone_status()));
}

Result<Json> request_microphone_access(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  // A short-lived wrapper around the service's capture object, built for this one request.
  services::microphone::MicrophoneAccess permission(service->capture());
  return access_word(TRY(permission.request()));
}

Result<Json> list_microphones(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  auto answer = TRY(service->capture()->request(ondevice::worker_codec::request::ListInputs{}));
  // The answer is a variant, and a different kind of response gives a null pointer here, which is
  // reported as a conflict.
  const auto* devices = std::get_if<ondevice::worker_codec::response::InputDevices>(&answer);
  if (devices == nullptr) return std::unexpected(WorkspaceError::conflict("No active recording is available."));
  // Starting from an explicit array makes an empty result `[]` and not null. Two inputs and one
  // monitor give three entries, inputs first.
  Json out = Json::array();
  for (const auto& device : devices->inputs) {
    out.push_back(domain::recording::Microphone{device.id, device.name, device.is_default}.to_json());
  }
  // Records of their own kind, so the page can say that only output monitors were found.
  for (const auto& monitor : devices->monitors) {
    // The third value is fixed at false, so a monitor is never shown as the default device; the
    // fourth marks it as a monitor.
    out.push_back(domain::recording::Microphone{monitor.id, monitor.name, false, true}.to_json());
  }
  return out;
}

Result<Json> set_microphone_preview(const CommandContext& context, domain::recording::MicrophonePreviewInput input) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  return reply(service->preview(std::move(input.device_id)));
}

}  // namespace

Status register_microphone_commands(CommandTable& table) {
  TRY_VOID(table.add("get_microphone_access", get_microphone_access));
  TRY_VOID(table.add("request_microphone_access", request_microphone_access));
  TRY_VOID(table.add("list_microphones", list_microphones));
  TRY_VOID(table.add("set_microphone_preview", set_microphone_preview));
  return {};
}

}  // namespace talvorin::app::commands::sessions
