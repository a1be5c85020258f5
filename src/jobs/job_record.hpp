// The job as the jobs panel shows it, with its kind, status and stage words. Plain values;
// the JSON form writes the keys in the page's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::jobs {

enum class JobStatus { Queued, Running, Paused, Completed, Failed, Cancelled };
std::string_view as_str(JobStatus status);
bool is_terminal(JobStatus status);

enum class TranscriptionStage {
  LoadingTranscriptionModel,
  LoadingSpeakerModel,
  PreparingAudio,
  Transcribing,
  IdentifyingSpeakers,
  Refining,
  WaitingForEdits,
  Saving,
};
std::string_view as_str(TranscriptionStage stage);
// The text shown as the job's stage.
std::string_view stage_text(TranscriptionStage stage);

enum class SummaryStage { LoadingModel, ReadingConversation, WritingDraft, Saving };
std::string_view as_str(SummaryStage stage);
std::string_view stage_text(SummaryStage stage);

enum class JobKindType {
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
std::string_view as_str(JobKindType type);

// What a job is about, tagged by `type`; the session kinds carry a session id, a backup
// its backup id and a summary also its note format id.
struct JobKind {
  JobKindType type;
  std::string session_id;
  std::string backup_id;
  std::string format_id;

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

  // The session this job's kind is about, if its kind carries one.
  std::optional<std::string_view> session() const;

  friend bool operator==(const JobKind&, const JobKind&) = default;
};

struct JobRecord {
  std::string id;
  JobKind kind;
  std::string label;
  std::string detail;
  std::optional<std::string> stage;
  std::optional<TranscriptionStage> transcription_stage;
  // What a queued job waits behind, as the engine scheduler reports it; compared whole.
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
};

nlohmann::ordered_json to_json(const JobKind& kind);
nlohmann::ordered_json to_json(const JobRecord& record);
// The list as the page receives it, in the given order.
nlohmann::ordered_json to_json(const std::vector<JobRecord>& records);

// The current UTC time as RFC 3339 text with the offset written +00:00.
std::string now_rfc3339();

}  // namespace talvorin::jobs
