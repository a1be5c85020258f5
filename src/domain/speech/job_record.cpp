/*
 * Builds, encodes and decodes job kinds, and encodes whole job records for the page. The `type`
 * tag decides which of the id fields mean anything, and has_session() is the one rule for the
 * session id: session(), to_json() and from_json() all ask it, so the three stay in step. Decoding
 * is strict, and the first failed check returns its error without a partly filled kind.
 */
#include "domain/speech/job_record.hpp"

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::speech {
namespace {
// An absent value becomes an explicit null, so the key stays in the object.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// These factories fill JobKind by position: type, session_id, backup_id, format_id. Reordering the
// struct's fields would silently move ids into the wrong member.
JobKind JobKind::audio_import(std::string session_id) { return {JobType::AudioImport, std::move(session_id), {}, {}}; }
JobKind JobKind::model_download() { return {JobType::ModelDownload, {}, {}, {}}; }
JobKind JobKind::model_preparation() { return {JobType::ModelPreparation, {}, {}, {}}; }
JobKind JobKind::backup(std::string backup_id) { return {JobType::Backup, {}, std::move(backup_id), {}}; }
JobKind JobKind::knowledge_index() { return {JobType::KnowledgeIndex, {}, {}, {}}; }
JobKind JobKind::voice_recognition(std::string session_id) {
  return {JobType::VoiceRecognition, std::move(session_id), {}, {}};
}
JobKind JobKind::voice_learning(std::string session_id) {
  return {JobType::VoiceLearning, std::move(session_id), {}, {}};
}
JobKind JobKind::transcription(std::string session_id) {
  return {JobType::Transcription, std::move(session_id), {}, {}};
}
JobKind JobKind::mood_analysis(std::string session_id) {
  return {JobType::MoodAnalysis, std::move(session_id), {}, {}};
}
JobKind JobKind::summary(std::string session_id, std::string format_id) {
  return {JobType::Summary, std::move(session_id), {}, std::move(format_id)};
}

// The view points into session_id, so it must not outlive this JobKind or a change to that string.
std::optional<std::string_view> JobKind::session() const {
  if (!has_session()) return std::nullopt;
  return session_id;
}

bool JobKind::has_session() const {
  switch (type) {
    case JobType::ModelDownload:
    case JobType::ModelPreparation:
    case JobType::Backup:
    case JobType::KnowledgeIndex:
      return false;
    // A new JobType counts as carrying a session unless it is listed above, and from_json() will
    // then demand a `sessionId` for it.
    default:
      return true;
  }
}

nlohmann::ordered_json JobKind::to_json() const {
  nlohmann::ordered_json out;
  out["type"] = as_str(type);
  if (has_session()) out["sessionId"] = session_id;
  // A backup without an id is valid and encodes as just {"type":"backup"}.
  if (type == JobType::Backup && backup_id) out["backupId"] = *backup_id;
  if (type == JobType::Summary) out["formatId"] = format_id;
  return out;
}

Result<JobKind> JobKind::from_json(const nlohmann::json& value) {
  // The type is not known yet, so this first pass admits the keys of every kind; the checks below
  // narrow them once it is.
  TRY_VOID(require_object(value, {"type", "sessionId", "backupId", "formatId"}, UnknownKeys::Refuse));
  const std::string word = TRY(required_string(value, "type"));
  const auto type = kJobTypeWords.find(word);
  if (!type) return std::unexpected(decode_error("unknown job type `" + word + "`"));
  JobKind kind;
  kind.type = *type;
  if (kind.has_session()) {
    // `formatId` is still let through because summaries need it. The next branch refuses it for
    // the rest, so a transcription with a `formatId` fails there.
    TRY_VOID(require_object(value, {"type", "sessionId", "formatId"}, UnknownKeys::Refuse));
    kind.session_id = TRY(required_string(value, "sessionId"));
  }
  if (kind.type == JobType::Summary) {
    kind.format_id = TRY(required_string(value, "formatId"));
  } else if (value.contains("formatId")) {
    return std::unexpected(decode_error("unknown field `formatId`"));
  }
  if (kind.type == JobType::Backup) {
    TRY_VOID(require_object(value, {"type", "backupId"}, UnknownKeys::Refuse));
    if (auto backup = TRY(optional_string(value, "backupId"))) {
      if (!domain::is_canonical_uuid(*backup)) return std::unexpected(decode_error("invalid UUID in `backupId`"));
      kind.backup_id = std::move(*backup);
    }
  } else if (!kind.has_session()) {
    // Kinds with neither a session nor a backup take `type` alone:
    // {"type":"model_download","sessionId":"s1"} passes the first check and is refused here.
    TRY_VOID(require_object(value, {"type"}, UnknownKeys::Refuse));
  }
  return kind;
}

nlohmann::ordered_json JobRecord::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["kind"] = kind.to_json();
  out["label"] = label;
  out["detail"] = detail;
  out["stage"] = optional_text(stage);
  out["transcriptionStage"] =
      transcription_stage ? nlohmann::ordered_json(as_str(*transcription_stage)) : nlohmann::ordered_json(nullptr);
  // These two keys are left out when unset, unlike the other optional fields, which are written as
  // null.
  if (blocked_by) out["blockedBy"] = *blocked_by;
  if (stage_started_at) out["stageStartedAt"] = *stage_started_at;
  out["moodSpeakerId"] = optional_text(mood_speaker_id);
  out["summaryClientSpeakerId"] = optional_text(summary_client_speaker_id);
  out["summaryStage"] =
      summary_stage ? nlohmann::ordered_json(as_str(*summary_stage)) : nlohmann::ordered_json(nullptr);
  out["status"] = as_str(status);
  out["resultRevision"] = result_revision;
  // The test is for presence, so a progress of 0 is written as 0 and not as null.
  out["progress"] = progress ? nlohmann::ordered_json(*progress) : nlohmann::ordered_json(nullptr);
  out["cancellable"] = cancellable;
  out["retryable"] = retryable;
  out["error"] = optional_text(error);
  out["updatedAt"] = updated_at;
  return out;
}

}  // namespace talvorin::domain::speech
