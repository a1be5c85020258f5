#include "domain/session_record.hpp"

namespace talvorin::domain::session {
namespace {
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

Status SessionRecord::require_stable_transcript() const {
  TRY_VOID(require_audio(capture_mode));
  if (transcript_ready && status == SessionStatusLabel::Transcribing) {
    return std::unexpected(WorkspaceError::conflict("Wait for transcript refinement to finish."));
  }
  return {};
}

nlohmann::ordered_json to_json(const SessionRecord& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["clientId"] = s.client_id;
  out["captureMode"] = as_json_word(s.capture_mode);
  out["mediaId"] = optional_text(s.media_id);
  out["type"] = as_str(s.type);
  out["date"] = s.date;
  out["durationSeconds"] = s.duration_seconds;
  out["status"] = as_str(s.status);
  out["failureReason"] = optional_text(s.failure_reason);
  out["interrupted"] = s.interrupted;
  out["sourceName"] = s.source_name;
  out["isRecording"] = s.is_recording;
  out["archived"] = s.archived;
  out["archivedAt"] = optional_text(s.archived_at);
  out["transcriptReady"] = s.transcript_ready;
  out["liveDraftReady"] = s.live_draft_ready;
  out["transcriptPreview"] = s.transcript_preview;
  auto speakers = nlohmann::ordered_json::array();
  for (const auto& speaker : s.speakers) speakers.push_back(to_json(speaker));
  out["speakers"] = std::move(speakers);
  out["speakerIdentityChecked"] = s.speaker_identity_checked;
  out["selfSpeakerId"] = optional_text(s.self_speaker_id);
  out["modelsLabel"] = optional_text(s.models_label);
  out["moodSpeakerId"] = optional_text(s.mood_speaker_id);
  out["moodAnalyzedAt"] = optional_text(s.mood_analyzed_at);
  out["summaryReady"] = s.summary_ready;
  out["notes"] = s.notes;
  out["noteStatus"] = note::to_json(s.note_status);
  out["speakerRevision"] = s.speaker_revision;
  out["transcriptRevision"] = s.transcript_revision;
  out["revision"] = s.revision;
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

}  // namespace talvorin::domain::session
