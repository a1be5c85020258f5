// A background job as the jobs panel shows it, with its kind and status.
// Plain values; the job table owns the live copies and hands out clones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/speech/engine_work.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::speech {

enum class JobStatus { Queued, Running, Paused, Completed, Failed, Cancelled };
inline constexpr auto kJobStatusWords =
    make_word_table<JobStatus>(std::pair{JobStatus::Queued, "Queued"}, std::pair{JobStatus::Running, "Running"},
                               std::pair{JobStatus::Paused, "Paused"}, std::pair{JobStatus::Completed, "Completed"},
                               std::pair{JobStatus::Failed, "Failed"}, std::pair{JobStatus::Cancelled, "Cancelled"});
constexpr std::string_view as_str(JobStatus status) { return kJobStatusWords.word(status); }
// Queued and running jobs are still in progress.
constexpr bool is_active(JobStatus status) { return status == JobStatus::Queued || status == JobStatus::Running; }
constexpr bool is_terminal(JobStatus status) {
  return status == JobStatus::Completed || status == JobStatus::Failed || status == JobStatus::Cancelled;
}

// The variants of a job's kind, tagged by `type`, in declaration order.
enum class JobType {
  AudioImport,
  ModelDownload,
  ModelPreparation,
  Backup,
  KnowledgeIndex,
  VoiceRecognition,
  VoiceLearning,
  Transcription,
  MoodAnalysis,
  Summary,
};
inline constexpr auto kJobTypeWords = make_word_table<JobType>(
    std::pair{JobType::AudioImport, "audio_import"}, std::pair{JobType::ModelDownload, "model_download"},
    std::pair{JobType::ModelPreparation, "model_preparation"}, std::pair{JobType::Backup, "backup"},
    std::pair{JobType::KnowledgeIndex, "knowledge_index"}, std::pair{JobType::VoiceRecognition, "voice_recognition"},
    std::pair{JobType::VoiceLearning, "voice_learning"}, std::pair{JobType::Transcription, "transcription"},
    std::pair{JobType::MoodAnalysis, "mood_analysis"}, std::pair{JobType::Summary, "summary"});
constexpr std::string_view as_str(JobType type) { return kJobTypeWords.word(type); }

struct JobKind {
  JobType type = JobType::Transcription;
  std::string session_id;                // audio import, voice, transcription, mood and summary jobs
  std::optional<std::string> backup_id;  // backup jobs
  std::string format_id;                 // summary jobs

  static JobKind audio_import(std::string session_id);
  static JobKind model_download();
  static JobKind model_preparation();
  static JobKind backup(std::string backup_id);
  static JobKind knowledge_index();
  static JobKind voice_recognition(std::string session_id);
  static JobKind voice_learning(std::string session_id);
  static JobKind transcription(std::string session_id);
  static JobKind mood_analysis(std::string session_id);
  static JobKind summary(std::string session_id, std::string format_id);

  bool has_session() const;
  // The session this kind is about, if it carries one.
  std::optional<std::string_view> session() const;
  friend bool operator==(const JobKind&, const JobKind&) = default;
  nlohmann::ordered_json to_json() const;
  static Result<JobKind> from_json(const nlohmann::json& value);
};

struct JobRecord {
  std::string id;  // "job-<n>"
  JobKind kind;
  std::string label;
  std::string detail;
  std::optional<std::string> stage;
  std::optional<TranscriptionStage> transcription_stage;
  // What a queued job waits behind (an EngineBlocker's JSON form) as the engine scheduler
  // reports it; kept and compared whole.
  std::optional<nlohmann::ordered_json> blocked_by;
  std::optional<std::string> stage_started_at;
  std::optional<std::string> mood_speaker_id;
  std::optional<std::string> summary_client_speaker_id;
  std::optional<SummaryStage> summary_stage;
  JobStatus status = JobStatus::Queued;
  std::uint32_t result_revision = 0;
  std::optional<std::uint8_t> progress;
  bool cancellable = false;
  bool retryable = false;
  std::optional<std::string> error;
  std::string updated_at;

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::speech
