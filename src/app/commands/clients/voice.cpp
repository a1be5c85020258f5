/*
 * Forwards the page's voice commands to two managed services: EnrollmentService for setup and
 * enrollment runs, VoiceIdentityService for settings, forgetting a voice and client status. Each
 * handler looks up its service, then passes the workspace gate, and only then calls the service,
 * so a missing service is reported ahead of a refusal at the gate. The handlers keep no state of
 * their own, so whatever lasts from one call to the next is held behind the services.
 */
#include "app/commands/clients/voice.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/client/client.hpp"
#include "domain/client/client_inputs.hpp"
#include "domain/voice/enrollment.hpp"
#include "domain/voice/records.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "services/enrollment/enrollment_service.hpp"
#include "services/voice_identity/voice_identity_service.hpp"

namespace talvorin::app::commands::clients {
namespace {

namespace dv = domain::voice;
using services::enrollment::EnrollmentService;
using services::voice_identity::VoiceIdentityService;

// A setup state travels as a bare string, not a record, both when it is read and after a skip.
Json state_reply(dv::VoiceSetupState state) { return Json(dv::as_str(state)); }

Result<Json> get_voice_setup_state(const CommandContext& context) {
  auto service = TRY(managed<EnrollmentService>(context));
  // The gate serves as a check here: its share is not kept in a local, unlike in
  // begin_voice_enrollment and get_voice_enrollment.
  TRY_VOID(enter_workspace(context));
  return state_reply(TRY(service->setup_state()));
}

Result<Json> skip_voice_setup(const CommandContext& context) {
  auto service = TRY(managed<EnrollmentService>(context));
  TRY_VOID(enter_workspace(context));
  // Answers with the state that skip_setup returns, so the page needs no second call to learn it.
  return state_reply(TRY(service->skip_setup()));
}

Result<Json> begin_voice_enrollment(const CommandContext& context) {
  auto service = TRY(managed<EnrollmentService>(context));
  // Kept in a local, so the workspace share covers the call to begin and lasts until the handler
  // returns.
  auto access = TRY(enter_workspace(context));
  return Json(TRY(service->begin()));
}

Result<Json> get_voice_enrollment(const CommandContext& context) {
  auto service = TRY(managed<EnrollmentService>(context));
  auto access = TRY(enter_workspace(context));
  // A snapshot can be absent but cannot fail: with no status to show, the page gets null, not an
  // error.
  const auto status = service->snapshot();
  return status ? status->to_json() : Json(nullptr);
}

// The clip input goes on whole. Whether the clip fits the current run is for the service to
// decide, and its refusal becomes the reply.
Result<Json> record_voice_enrollment(const CommandContext& context, dv::EnrollmentClipInput input) {
  auto service = TRY(managed<EnrollmentService>(context));
  TRY_VOID(enter_workspace(context));
  return reply(service->record(input));
}

// Takes a capture input where record and listen take a clip input, so the page sends a different
// record to stop than to start.
Result<Json> stop_voice_enrollment(const CommandContext& context, dv::EnrollmentCaptureInput input) {
  auto service = TRY(managed<EnrollmentService>(context));
  TRY_VOID(enter_workspace(context));
  return reply(service->stop(input));
}

Result<Json> listen_voice_enrollment(const CommandContext& context, dv::EnrollmentClipInput input) {
  auto service = TRY(managed<EnrollmentService>(context));
  TRY_VOID(enter_workspace(context));
  // Nothing from listen is passed on: success is a plain null, and only a failure carries a
  // message.
  TRY_VOID(service->listen(input));
  return Json(nullptr);
}

Result<Json> finish_voice_enrollment(const CommandContext& context, dv::EnrollmentInput input) {
  auto service = TRY(managed<EnrollmentService>(context));
  TRY_VOID(enter_workspace(context));
  // No TRY is needed around finish, because reply takes the whole result, error included.
  return reply(service->finish(input));
}

Result<Json> skip_voice_enrollment(const CommandContext& context, dv::EnrollmentInput input) {
  auto service = TRY(managed<EnrollmentService>(context));
  TRY_VOID(enter_workspace(context));
  // Skips the run named by this id. skip_voice_setup is a separate command that takes no id and
  // answers with a setup state, where this one answers null.
  TRY_VOID(service->skip(input.enrollment_id));
  return Json(nullptr);
}

Result<Json> get_voice_settings(const CommandContext& context) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  return reply(service->settings());
}

Result<Json> save_voice_settings(const CommandContext& context, dv::SaveVoiceSettingsInput input) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  // The reply is built from what save_settings returns, not from the input the page sent.
  return reply(service->save_settings(input));
}

Result<Json> forget_voice_profile(const CommandContext& context, dv::ForgetVoiceInput input) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  return reply(service->forget(input));
}

Result<Json> get_client_voice_status(const CommandContext& context, domain::client::ClientIdInput input) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  // client_status takes a parsed Uuid, so text that does not parse is refused here. The page gets
  // a sentence about choosing a client, not the parser's reason.
  const auto id = domain::Uuid::parse(input.id);
  if (!id) return std::unexpected(WorkspaceError::validation("Choose an available client."));
  return reply(service->client_status(*id));
}

}  // namespace

// The binder decodes a handler's input before the handler runs, so a name and a function are
// enough here. The first refused name ends the registration and leaves the later ones out.
Status register_voice_commands(CommandTable& table) {
  TRY_VOID(table.add("get_voice_setup_state", get_voice_setup_state));
  TRY_VOID(table.add("skip_voice_setup", skip_voice_setup));
  TRY_VOID(table.add("begin_voice_enrollment", begin_voice_enrollment));
  TRY_VOID(table.add("get_voice_enrollment", get_voice_enrollment));
  TRY_VOID(table.add("record_voice_enrollment", record_voice_enrollment));
  TRY_VOID(table.add("stop_voice_enrollment", stop_voice_enrollment));
  TRY_VOID(table.add("listen_voice_enrollment", listen_voice_enrollment));
  TRY_VOID(table.add("finish_voice_enrollment", finish_voice_enrollment));
  TRY_VOID(table.add("skip_voice_enrollment", skip_voice_enrollment));
  TRY_VOID(table.add("get_voice_settings", get_voice_settings));
  TRY_VOID(table.add("save_voice_settings", save_voice_settings));
  TRY_VOID(table.add("forget_voice_profile", forget_voice_profile));
  TRY_VOID(table.add("get_client_voice_status", get_client_voice_status));
  return {};
}

}  // namespace talvorin::app::commands::clients
