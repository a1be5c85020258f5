/*
 * Puts the session voice review in front of VoiceIdentityService: each handler finds the service,
 * passes the workspace gate and forwards its input. The rules of the review itself belong to the
 * service, and nothing is kept here between calls.
 */
#include "app/commands/clients/voice_review.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "services/voice_identity/voice_identity_service.hpp"

namespace talvorin::app::commands::clients {
namespace {

namespace dv = domain::voice;
using services::voice_identity::VoiceIdentityService;

Result<Json> get_session_voice(const CommandContext& context, domain::session::SessionIdInput input) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  // Parsed after the gate, so a caller the gate refuses hears that first, whatever id it sent.
  // Text that is no Uuid never reaches session_view, which takes the parsed form.
  const auto id = domain::Uuid::parse(input.id);
  if (!id) return std::unexpected(WorkspaceError::validation("Choose an available session."));
  return reply(service->session_view(*id));
}

Result<Json> review_voice_speakers(const CommandContext& context, dv::ReviewVoiceSpeakersInput input) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  // Beyond its decoding, the input is not checked at this level; the service's result, error
  // included, is the reply.
  return reply(service->review_speakers(input));
}

Result<Json> confirm_client_voice(const CommandContext& context, dv::ConfirmClientVoiceInput input) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  return reply(service->confirm_client(input));
}

Result<Json> dismiss_client_voice(const CommandContext& context, dv::DismissClientVoiceInput input) {
  auto service = TRY(managed<VoiceIdentityService>(context));
  TRY_VOID(enter_workspace(context));
  // Declining answers null, where confirming replies with the service's result.
  TRY_VOID(service->dismiss_client(input));
  return Json(nullptr);
}

}  // namespace

// Returns the first error from the table, in which case the names below it stay unregistered.
Status register_voice_review_commands(CommandTable& table) {
  TRY_VOID(table.add("get_session_voice", get_session_voice));
  TRY_VOID(table.add("review_voice_speakers", review_voice_speakers));
  TRY_VOID(table.add("confirm_client_voice", confirm_client_voice));
  TRY_VOID(table.add("dismiss_client_voice", dismiss_client_voice));
  return {};
}

}  // namespace talvorin::app::commands::clients
