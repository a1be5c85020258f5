/*
 * Takes up paused jobs one by one: each is looked up afresh, matched to its failure sentence and
 * its resume action, and finished as failed if the action is absent or returns an error. The
 * sentence also decides whether a kind is handled at all, since a kind without one is skipped.
 */
#include "app/setup/paused_jobs.hpp"

#include "platform/log/log.hpp"

namespace talvorin::app::setup {

using workflow::jobs::JobStatus;
using workflow::jobs::JobType;

std::optional<std::string_view> resume_failure_message(JobType type) {
  switch (type) {
    case JobType::Backup:
      return "The backup could not resume. Open backup settings to try again.";
    case JobType::VoiceRecognition:
      return "The speaker check could not resume. Review the speakers in this session.";
    case JobType::VoiceLearning:
      return "Confirm the client's voice again.";
    case JobType::Transcription:
    case JobType::MoodAnalysis:
    case JobType::Summary:
      return "This background job could not resume. Try again.";
    case JobType::AudioImport:
    case JobType::ModelDownload:
    case JobType::ModelPreparation:
    case JobType::KnowledgeIndex:
      return std::nullopt;
  }
  // Reached only by a value outside the listed kinds, which is then skipped like an import.
  return std::nullopt;
}

namespace {

// Points into `actions`, so the result is valid only as long as that record. Voice learning falls
// to the default: it has a sentence but no action, and so goes straight to the failure step.
const std::function<Status(const std::string&)>* action_of(const PausedJobActions& actions, JobType type) {
  switch (type) {
    case JobType::Backup:
      return &actions.backup;
    case JobType::VoiceRecognition:
      return &actions.voice_recognition;
    case JobType::Transcription:
      return &actions.transcription;
    case JobType::MoodAnalysis:
      return &actions.mood_analysis;
    case JobType::Summary:
      return &actions.summary;
    default:
      return nullptr;
  }
}

}  // namespace

void resume_paused_jobs(workflow::jobs::JobManager& jobs, const std::vector<workflow::jobs::JobHandle>& handles,
                        const PausedJobActions& actions) {
  for (const auto& handle : handles) {
    const auto record = jobs.get(handle.id());
    // The status is read when the job's turn comes, because earlier actions may have run for some
    // time.
    if (!record || record->status != JobStatus::Paused) continue;
    const auto message = resume_failure_message(record->kind.type);
    if (!message) continue;
    const auto* action = action_of(actions, record->kind.type);
    // The order of the tests matters: the pointer, then whether the function is set, and only then
    // the call.
    const bool resumed = action != nullptr && *action && (*action)(handle.id()).has_value();
    if (resumed) continue;
    // A resume that failed after it restarted the job left the paused handle behind: the job is
    // finished under its current generation.
    auto current = jobs.current_handle(handle.id());
    // The warning is logged only when the job was actually finished here.
    if (current && current->finish_with(JobStatus::Failed, std::string(*message), std::string(*message))) {
      platform::log::warning("talvorin-security: paused job requires attention");
    }
  }
}

}  // namespace talvorin::app::setup
