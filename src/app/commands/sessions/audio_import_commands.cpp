/*
 * Lets the page choose an audio file and control jobs that already exist. Choosing runs dialog,
 * path check and probe in one blocking step, then trades the probed file for a token, so the page
 * gets the token's JSON. Retry and pause start from the shared JobManager; retry dispatches on the
 * kind of the job, to the model coordinator or to an entry in `JobRetries`, or refuses with a hint
 * on what to do instead. The handlers share no state of their own and find their services through
 * the command context.
 */
#include "app/commands/sessions/audio_import_commands.hpp"

#include <future>

#include "app/commands/service_entries.hpp"
#include "app/commands/workspace_command.hpp"
#include "core/tasks/own_thread.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "domain/session/session_inputs.hpp"
#include "core/audio/probe.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/provisioning/provisioning.hpp"
#include "services/audio_import/audio_tokens.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::app::commands::sessions {
namespace {

using workflow::jobs::JobType;

desktop::api::FileDialogOptions audio_dialog() {
  desktop::api::FileFilter filter{"Audio files", {}};
  for (std::string extension : {"wav", "wave", "mp3", "m4a", "aac", "flac", "alac", "aiff", "aif", "ogg", "caf"}) {
    filter.patterns.push_back("*." + extension);
    // The dialog's patterns are case-sensitive; the probe is not.
    for (char& c : extension) c = static_cast<char>(c - 'a' + 'A');
    filter.patterns.push_back("*." + extension);
  }
  return {.title = "Choose audio recording", .filters = {std::move(filter)}};
}

// The workspace share is held while the dialog is open: a lock waits for the clinician.
Result<Json> pick_audio(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  // Both services are fetched before the dialog opens, so a missing one fails the command before
  // the clinician has chosen anything.
  auto tokens = TRY(managed<services::audio_import::AudioTokenManager>(context));
  auto dialogs = TRY(managed<desktop::api::FileDialogs>(context));
  auto probed = TRY(on_vault(access, [dialogs]() -> Result<std::optional<core::audio::probe::ProbedAudio>> {
    const auto chosen = desktop::api::choose_and_wait(*dialogs, audio_dialog());
    // A dismissed dialog is a success without a value, which becomes a JSON null after the probe
    // step. An empty or relative path is an error instead.
    if (!chosen) return std::nullopt;
    const std::filesystem::path path(*chosen);
    if (chosen->empty() || !path.is_absolute()) return std::unexpected(WorkspaceError::audio_unreadable());
    return TRY(core::audio::probe::probe_audio_file(path));
  }));
  if (!probed) return Json(nullptr);
  return tokens->issue(std::move(*probed)).to_json();
}

Result<Json> retry_job(const CommandContext& context, domain::session::JobIdInput input) {
  auto manager = TRY(managed<workflow::jobs::JobManager>(context));
  auto access = TRY(enter_workspace(context));
  auto record = manager->get(input.id);
  if (!record) return std::unexpected(WorkspaceError::not_found("This job is no longer listed."));
  // Checked before the kind, so the hints in the switch below are reached only by a job whose
  // record is marked retryable.
  if (!record->retryable) return std::unexpected(WorkspaceError::conflict("This job can't be tried again."));
  // There is no default case: a kind without a case of its own would fall through to the general
  // refusal at the end.
  switch (record->kind.type) {
    case JobType::ModelDownload:
    case JobType::ModelPreparation: {
      auto coordinator = TRY(managed<ondevice::engine::ModelCoordinator>(context));
      ondevice::provisioning::resume_preparation(coordinator);
      // This is the record as read before the resume, so it can still show the old status.
      return record->to_json();
    }
    case JobType::AudioImport:
      return std::unexpected(WorkspaceError::conflict("Choose the audio file again to restart preparation."));
    case JobType::Backup:
      return std::unexpected(WorkspaceError::conflict("Open backup settings to create a new backup."));
    case JobType::KnowledgeIndex:
    case JobType::VoiceRecognition:
      return std::unexpected(WorkspaceError::conflict("This background work resumes automatically."));
    case JobType::VoiceLearning:
      return std::unexpected(WorkspaceError::conflict("Confirm the client's voice again in the session."));
    case JobType::Transcription: {
      auto retries = context.state<JobRetries>();
      // A missing `JobRetries` state and an empty entry are treated alike: the break leads to the
      // general refusal after the switch.
      if (!retries || !retries->transcription) break;
      // The status goes along because the entry behaves differently for a Paused job, which it
      // resumes, and a Failed one, which it restarts.
      return reply(retries->transcription(record->id, record->status));
    }
    case JobType::MoodAnalysis: {
      auto retries = context.state<JobRetries>();
      if (!retries || !retries->mood_analysis) break;
      return reply(retries->mood_analysis(record->id, record->status));
    }
    case JobType::Summary: {
      auto retries = context.state<JobRetries>();
      if (!retries || !retries->summary) break;
      return reply(retries->summary(record->id, record->status));
    }
  }
  return std::unexpected(WorkspaceError::conflict("This job can't be tried again."));
}

// Carried through on a thread of its own even if the page stops waiting.
Result<Json> pause_job(const CommandContext& context, domain::session::JobIdInput input) {
  auto manager = TRY(managed<workflow::jobs::JobManager>(context));
  auto access = TRY(enter_workspace(context));
  // The closure owns its copies of the manager handle and the id and refers to nothing on this
  // stack frame.
  return reply(core::tasks::run_on_own_thread([manager, id = input.id] { return manager->pause_inference(id); },
                                              WorkspaceError::internal("The pause request stopped unexpectedly.")));
}

}  // namespace

// Stops at the first name the table refuses and returns that error; names added before it stay in
// the table.
Status register_audio_import_commands(CommandTable& table) {
  TRY_VOID(table.add("pick_audio", pick_audio));
  TRY_VOID(table.add("retry_job", retry_job));
  TRY_VOID(table.add("pause_job", pause_job));
  return {};
}

}  // namespace talvorin::app::commands::sessions
