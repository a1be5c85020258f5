/*
 * Drives a recording from the page: start, pause, resume, finish, and keeping or discarding a
 * session's recording. Most handlers enter the workspace and pass the call to the shared
 * RecordingService, which holds the recording in progress. Discarding goes to the vault directly,
 * and reading the transcript asks the service first and the vault second. Preparing live
 * transcription also involves the model coordinator, and its reply is the same kind of snapshot
 * that `get_recording` gives.
 */
#include "app/commands/sessions/recording.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/recording/live_transcript.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "domain/session/session_inputs.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/warmups.hpp"
#include "services/recording/recording_service.hpp"
#include "vault/recording/recording_sessions.hpp"

namespace talvorin::app::commands::sessions {
namespace {

namespace dr = domain::recording;
using services::recording::RecordingService;

Result<Json> start_recording(const CommandContext& context, dr::StartRecordingInput input) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  // Invalid input returns here, so the service is given only a validated request.
  auto validated = TRY(input.validate());
  return reply(service->start(validated));
}

Result<Json> pause_recording(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  return reply(service->pause());
}

Result<Json> resume_recording(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  return reply(service->resume());
}

Result<Json> finish_recording(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  return reply(service->finish(true));
}

// The application exits only after the recording is safely finished.
Status finish_recording_and_quit(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  // A failed finish returns from this line, so the exit below is not requested and the application
  // keeps running with the error shown to the caller.
  TRY(service->finish(false));
  context.app->request_exit(0);
  return {};
}

Result<Json> keep_interrupted_recording(const CommandContext& context, domain::session::SessionIdInput input) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  return reply(service->keep(input.id));
}

Status discard_recording(const CommandContext& context, domain::session::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(access,
                  [vault, id = std::move(input.id)] { return vault::recording::discard_recording(*vault, id); });
}

// The feed of the recording in progress, or the draft stored with the session.
Result<Json> get_live_transcript(const CommandContext& context, dr::LiveTranscriptReadInput input) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(access, [service, vault, input = std::move(input)]() -> Result<Json> {
    // `after_revision` matters only to the live feed; the stored draft below is always returned
    // whole.
    auto live = service->live_transcript(input.id, input.after_revision);
    if (live) return dr::to_json(*live);
    // Only NotFound leads on to the stored draft. Any other error is returned as it is, so a fault
    // in the live feed is not hidden behind an older draft.
    if (live.error().code() != WorkspaceErrorCode::NotFound) return std::unexpected(std::move(live).error());
    auto draft = TRY(vault::recording::get_live_draft(*vault, input.id));
    // A stored draft is sent as a full snapshot with revision 0. If the page asks for changes
    // after revision 7 and the service has no such recording, it gets the whole draft at revision
    // 0, not a change on top of 7.
    return dr::to_json(dr::LiveTranscriptUpdate{dr::LiveTranscriptSnapshot{0, std::move(draft)}});
  });
}

Result<Json> get_recording(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto access = TRY(enter_workspace(context));
  return service->snapshot().to_json();
}

Result<Json> prepare_live_transcription(const CommandContext& context) {
  auto service = TRY(managed<RecordingService>(context));
  auto coordinator = TRY(managed<ondevice::engine::ModelCoordinator>(context));
  auto access = TRY(enter_workspace(context));
  // Without a ready transcription model the command ends here, before any preparation is asked
  // for.
  TRY_VOID(coordinator->state().require_ready(domain::speech::ModelCapability::Transcription));
  ondevice::engine::ensure_recording_ready(coordinator);
  // Taken after the preparation request, since the check below judges its outcome.
  // NeedsPreparation at this point is reported as a conflict; any other state is returned to the
  // page in the snapshot.
  auto snapshot = service->snapshot();
  if (snapshot.live_preparation == dr::LivePreparation::NeedsPreparation) {
    return std::unexpected(WorkspaceError::conflict(
        "Another on-device task is running. Prepare live transcription when it finishes. Recording can start now."));
  }
  return snapshot.to_json();
}

}  // namespace

// The table accepts handlers of two shapes: `finish_recording_and_quit` and `discard_recording`
// return a bare Status, the others a Result with JSON. The first refused name ends the
// registration with its error.
Status register_recording_commands(CommandTable& table) {
  TRY_VOID(table.add("start_recording", start_recording));
  TRY_VOID(table.add("pause_recording", pause_recording));
  TRY_VOID(table.add("resume_recording", resume_recording));
  TRY_VOID(table.add("finish_recording", finish_recording));
  TRY_VOID(table.add("finish_recording_and_quit", finish_recording_and_quit));
  TRY_VOID(table.add("keep_interrupted_recording", keep_interrupted_recording));
  TRY_VOID(table.add("discard_recording", discard_recording));
  TRY_VOID(table.add("get_live_transcript", get_live_transcript));
  TRY_VOID(table.add("get_recording", get_recording));
  TRY_VOID(table.add("prepare_live_transcription", prepare_live_transcription));
  return {};
}

}  // namespace talvorin::app::commands::sessions
