/*
 * Lists jobs and cancels one of them by handing the request to whatever owns its kind.
 * `cancel_job` looks the record up, checks that it may be cancelled, and then dispatches to a
 * helper, to the model coordinator or to a refusal. The helpers find their service in the shared
 * `JobCancellers` state, where the state itself or a single entry may be missing. They differ in
 * the record they return: import reads it again, backup returns the one it was given, and the
 * inference kinds return the service's own.
 */
#include "app/commands/sessions/jobs.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/session/session_inputs.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "workflow/jobs/job_cancellers.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::app::commands::sessions {
namespace {

using workflow::jobs::JobRecord;
using workflow::jobs::JobType;

WorkspaceError no_longer_listed() { return WorkspaceError::not_found("This job is no longer listed."); }

Result<Json> list_jobs(const CommandContext& context) {
  auto manager = TRY(managed<workflow::jobs::JobManager>(context));
  auto access = TRY(enter_workspace(context));
  return workflow::jobs::to_json(manager->list());
}

Result<JobRecord> cancel_import(const CommandContext& context, workflow::jobs::JobManager& manager,
                                const std::string& id) {
  auto cancellers = context.state<workflow::jobs::JobCancellers>();
  if (!cancellers || !cancellers->audio_import) {
    return std::unexpected(WorkspaceError::internal("Audio preparation is unavailable. Restart Talvorin."));
  }
  TRY_VOID(cancellers->audio_import(id));
  // Read again so the reply shows the job as it stands after the cancel. A job that has left the
  // list by then gives a not-found error, although the canceller itself succeeded.
  auto after = manager.get(id);
  if (!after) return std::unexpected(no_longer_listed());
  return *after;
}

Result<JobRecord> cancel_backup(const CommandContext& context, const JobRecord& record) {
  auto cancellers = context.state<workflow::jobs::JobCancellers>();
  if (!cancellers || !cancellers->backup) {
    return std::unexpected(WorkspaceError::internal("Backups are unavailable. Restart Talvorin."));
  }
  TRY_VOID(cancellers->backup(record.id));
  // Unlike an import, the record is not read again: the page gets the state from before the
  // cancel.
  return record;
}

// Transcription, mood analysis and summary jobs: the owning service answers with the record.
Result<JobRecord> cancel_inference(const CommandContext& context, const JobRecord& record) {
  auto cancellers = context.state<workflow::jobs::JobCancellers>();
  using Cancel = std::function<Result<JobRecord>(std::string_view)>;
  // Points into the object held by `cancellers`, which must therefore stay in scope until the call
  // at the end.
  const Cancel* cancel = nullptr;
  if (cancellers) {
    switch (record.kind.type) {
      case JobType::Transcription:
        cancel = &cancellers->transcription;
        break;
      case JobType::MoodAnalysis:
        cancel = &cancellers->mood_analysis;
        break;
      // `cancel_job` sends only three kinds here, so the default stands for Summary. A further
      // kind sent here would reach the summary canceller unless it gets its own case.
      default:
        cancel = &cancellers->summary;
        break;
    }
  }
  // A job of a service this build lacks cannot be running.
  if (cancel == nullptr || !*cancel) return std::unexpected(WorkspaceError::conflict("This job can't be cancelled."));
  return (*cancel)(record.id);
}

Result<Json> cancel_job(const CommandContext& context, domain::session::JobIdInput input) {
  auto manager = TRY(managed<workflow::jobs::JobManager>(context));
  // Held until the reply, also while an import stops.
  auto access = TRY(enter_workspace(context));
  auto record = manager->get(input.id);
  if (!record) return std::unexpected(no_longer_listed());
  // Comes before the dispatch, so the refusals by kind below are seen only for a job whose record
  // is marked cancellable.
  if (!record->cancellable) return std::unexpected(WorkspaceError::conflict("This job can't be cancelled."));
  switch (record->kind.type) {
    case JobType::AudioImport:
      return reply(cancel_import(context, *manager, record->id));
    case JobType::ModelDownload: {
      auto coordinator = TRY(managed<ondevice::engine::ModelCoordinator>(context));
      // Cancelling a model download pauses it. The record returned was read before the pause.
      coordinator->state().pause_download();
      return record->to_json();
    }
    case JobType::ModelPreparation:
      return std::unexpected(WorkspaceError::conflict("Preparing the speech models can't be stopped."));
    case JobType::Backup:
      return reply(cancel_backup(context, *record));
    case JobType::KnowledgeIndex:
    case JobType::VoiceRecognition:
      return std::unexpected(WorkspaceError::conflict("This background work resumes automatically."));
    case JobType::VoiceLearning:
      return std::unexpected(WorkspaceError::conflict("Confirm the client's voice again in the session."));
    case JobType::Transcription:
    case JobType::MoodAnalysis:
    case JobType::Summary:
      return reply(cancel_inference(context, *record));
  }
  return std::unexpected(WorkspaceError::conflict("This job can't be cancelled."));
}

}  // namespace

Status register_job_commands(CommandTable& table) {
  TRY_VOID(table.add("list_jobs", list_jobs));
  TRY_VOID(table.add("cancel_job", cancel_job));
  return {};
}

}  // namespace talvorin::app::commands::sessions
