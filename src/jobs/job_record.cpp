/*
 * Gives jobs their words and their JSON form. Each enum has a table of words, and the stages have
 * a second one with the text people read; as_str() and stage_text() look them up through word().
 * The JobKind factories fill just the ids their kind carries, and to_json() writes a record by
 * nesting its kind and turning enums into words. Nothing here keeps state, so the order of calls
 * does not matter.
 */
#include "jobs/job_record.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace talvorin::jobs {
namespace {

// Searches by value, so the order of the rows is free except for the first, whose text is also the
// answer for a value without a row. A new enumerator therefore needs its own row: a status without
// one would read as "Queued".
template <class E, std::size_t N>
std::string_view word(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [member, text] : table) {
    if (member == value) return text;
  }
  return table[0].second;
}

// These words go into the JSON as `status`, so changing one changes what the page receives.
constexpr std::array kStatusWords{
    std::pair{JobStatus::Queued, std::string_view("Queued")},
    std::pair{JobStatus::Running, std::string_view("Running")},
    std::pair{JobStatus::Paused, std::string_view("Paused")},
    std::pair{JobStatus::Completed, std::string_view("Completed")},
    std::pair{JobStatus::Failed, std::string_view("Failed")},
    std::pair{JobStatus::Cancelled, std::string_view("Cancelled")},
};

constexpr std::array kTranscriptionStageWords{
    std::pair{TranscriptionStage::LoadingTranscriptionModel, std::string_view("LoadingTranscriptionModel")},
    std::pair{TranscriptionStage::LoadingSpeakerModel, std::string_view("LoadingSpeakerModel")},
    std::pair{TranscriptionStage::PreparingAudio, std::string_view("PreparingAudio")},
    std::pair{TranscriptionStage::Transcribing, std::string_view("Transcribing")},
    std::pair{TranscriptionStage::IdentifyingSpeakers, std::string_view("IdentifyingSpeakers")},
    std::pair{TranscriptionStage::Refining, std::string_view("Refining")},
    std::pair{TranscriptionStage::WaitingForEdits, std::string_view("WaitingForEdits")},
    std::pair{TranscriptionStage::Saving, std::string_view("Saving")},
};

// Display texts, kept apart from the words above so that wording can change without touching the
// JSON value: Refining is sent as "Refining" but shown as "Refining transcript".
constexpr std::array kTranscriptionStageTexts{
    std::pair{TranscriptionStage::LoadingTranscriptionModel, std::string_view("Loading transcription model")},
    std::pair{TranscriptionStage::LoadingSpeakerModel, std::string_view("Loading speaker model")},
    std::pair{TranscriptionStage::PreparingAudio, std::string_view("Preparing audio")},
    std::pair{TranscriptionStage::Transcribing, std::string_view("Transcribing")},
    std::pair{TranscriptionStage::IdentifyingSpeakers, std::string_view("Identifying speakers")},
    std::pair{TranscriptionStage::Refining, std::string_view("Refining transcript")},
    std::pair{TranscriptionStage::WaitingForEdits, std::string_view("Refinement ready · finish editing to apply")},
    std::pair{TranscriptionStage::Saving, std::string_view("Saving")},
};

constexpr std::array kSummaryStageWords{
    std::pair{SummaryStage::LoadingModel, std::string_view("LoadingModel")},
    std::pair{SummaryStage::ReadingConversation, std::string_view("ReadingConversation")},
    std::pair{SummaryStage::WritingDraft, std::string_view("WritingDraft")},
    std::pair{SummaryStage::Saving, std::string_view("Saving")},
};

constexpr std::array kSummaryStageTexts{
    std::pair{SummaryStage::LoadingModel, std::string_view("Loading summary model")},
    std::pair{SummaryStage::ReadingConversation, std::string_view("Reading the conversation")},
    std::pair{SummaryStage::WritingDraft, std::string_view("Writing the draft")},
    std::pair{SummaryStage::Saving, std::string_view("Saving")},
};

// Kinds use snake case, unlike the statuses and stages, and become the `type` tag of the kind
// object.
constexpr std::array kKindWords{
    std::pair{JobKindType::AudioImport, std::string_view("audio_import")},
    std::pair{JobKindType::ModelDownload, std::string_view("model_download")},
    std::pair{JobKindType::ModelPreparation, std::string_view("model_preparation")},
    std::pair{JobKindType::Backup, std::string_view("backup")},
    std::pair{JobKindType::KnowledgeIndex, std::string_view("knowledge_index")},
    std::pair{JobKindType::VoiceRecognition, std::string_view("voice_recognition")},
    std::pair{JobKindType::VoiceLearning, std::string_view("voice_learning")},
    std::pair{JobKindType::Transcription, std::string_view("transcription")},
    std::pair{JobKindType::MoodAnalysis, std::string_view("mood_analysis")},
    std::pair{JobKindType::Summary, std::string_view("summary")},
};

// An unset value becomes JSON null, so the key is still present in the object.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

}  // namespace

std::string_view as_str(JobStatus status) { return word(kStatusWords, status); }
// Paused is not terminal: such a job still counts as unfinished.
bool is_terminal(JobStatus status) {
  return status == JobStatus::Completed || status == JobStatus::Failed || status == JobStatus::Cancelled;
}
std::string_view as_str(TranscriptionStage stage) { return word(kTranscriptionStageWords, stage); }
std::string_view stage_text(TranscriptionStage stage) { return word(kTranscriptionStageTexts, stage); }
std::string_view as_str(SummaryStage stage) { return word(kSummaryStageWords, stage); }
std::string_view stage_text(SummaryStage stage) { return word(kSummaryStageTexts, stage); }
std::string_view as_str(JobKindType type) { return word(kKindWords, type); }

// The factories fill the struct by position: type, session id, backup id, format id. Reordering
// the fields of JobKind would silently put ids in the wrong place, since all three are strings.
JobKind JobKind::audio_import(std::string session_id) { return {JobKindType::AudioImport, std::move(session_id), {}, {}}; }
JobKind JobKind::model_download() { return {JobKindType::ModelDownload, {}, {}, {}}; }
JobKind JobKind::model_preparation() { return {JobKindType::ModelPreparation, {}, {}, {}}; }
JobKind JobKind::backup(std::string backup_id) { return {JobKindType::Backup, {}, std::move(backup_id), {}}; }
JobKind JobKind::knowledge_index() { return {JobKindType::KnowledgeIndex, {}, {}, {}}; }
JobKind JobKind::voice_recognition(std::string session_id) { return {JobKindType::VoiceRecognition, std::move(session_id), {}, {}}; }
JobKind JobKind::voice_learning(std::string session_id) { return {JobKindType::VoiceLearning, std::move(session_id), {}, {}}; }
JobKind JobKind::transcription(std::string session_id) { return {JobKindType::Transcription, std::move(session_id), {}, {}}; }
JobKind JobKind::mood_analysis(std::string session_id) { return {JobKindType::MoodAnalysis, std::move(session_id), {}, {}}; }
JobKind JobKind::summary(std::string session_id, std::string format_id) {
  return {JobKindType::Summary, std::move(session_id), {}, std::move(format_id)};
}

// The view points into this JobKind, so it must not outlive it or a change to `session_id`. The
// kind alone decides: a session kind with an empty id still returns a value, an empty view.
std::optional<std::string_view> JobKind::session() const {
  switch (type) {
    case JobKindType::AudioImport:
    case JobKindType::VoiceRecognition:
    case JobKindType::VoiceLearning:
    case JobKindType::Transcription:
    case JobKindType::MoodAnalysis:
    case JobKindType::Summary:
      return session_id;
    default:
      return std::nullopt;
  }
}

// Only the ids that belong to the kind are written. A summary of session s1 in format f1 gives
// type "summary", sessionId "s1" and formatId "f1"; a model download gives the type alone.
nlohmann::ordered_json to_json(const JobKind& kind) {
  nlohmann::ordered_json out;
  out["type"] = as_str(kind.type);
  if (kind.type == JobKindType::Backup) {
    out["backupId"] = kind.backup_id;
  } else if (auto session = kind.session()) {
    out["sessionId"] = std::string(*session);
    if (kind.type == JobKindType::Summary) out["formatId"] = kind.format_id;
  }
  return out;
}

// The object keeps insertion order, so the order of these statements is the order of the keys in
// the output.
nlohmann::ordered_json to_json(const JobRecord& r) {
  nlohmann::ordered_json out;
  out["id"] = r.id;
  out["kind"] = to_json(r.kind);
  out["label"] = r.label;
  out["detail"] = r.detail;
  out["stage"] = optional_json(r.stage);
  // The explicit JSON value gives both arms of the conditional one type, with null for an unset
  // stage.
  out["transcriptionStage"] = r.transcription_stage ? nlohmann::ordered_json(as_str(*r.transcription_stage)) : nullptr;
  // This key and `stageStartedAt` are left out when unset, whereas the other optional fields are
  // written as null.
  if (r.blocked_by) out["blockedBy"] = *r.blocked_by;
  if (r.stage_started_at) out["stageStartedAt"] = *r.stage_started_at;
  out["moodSpeakerId"] = optional_json(r.mood_speaker_id);
  out["summaryClientSpeakerId"] = optional_json(r.summary_client_speaker_id);
  out["summaryStage"] = r.summary_stage ? nlohmann::ordered_json(as_str(*r.summary_stage)) : nullptr;
  out["status"] = as_str(r.status);
  out["resultRevision"] = r.result_revision;
  out["progress"] = optional_json(r.progress);
  out["cancellable"] = r.cancellable;
  out["retryable"] = r.retryable;
  out["error"] = optional_json(r.error);
  out["updatedAt"] = r.updated_at;
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null, which a
// default JSON value would give.
nlohmann::ordered_json to_json(const std::vector<JobRecord>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// The fraction always has six digits and the offset is fixed, so texts with four-digit years sort
// in time order when compared as strings.
std::string now_rfc3339() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The remainder leaves the part below one second, taken from the same clock reading as
  // `seconds`: 1,500,000 microseconds after the epoch leave 500,000 and end in "01.500000+00:00".
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros));
  return text;
}

}  // namespace talvorin::jobs
