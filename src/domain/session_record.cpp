/*
 * Checks whether a session's transcript may be worked on, and builds the page form of a session
 * record. The JSON form turns enums into their words, writes absent optional texts as null so that
 * their keys stay present, and nests the speakers and note status through their own to_json
 * functions. Neither function changes the record.
 */
#include "domain/session_record.hpp"

#include "domain/json_object.hpp"

namespace talvorin::domain::session {
namespace {
// Both branches name the JSON type because a string and a null share no common type for the
// conditional.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// The audio requirement is tested first, so its error wins over the conflict. The conflict needs
// both conditions: a session still Transcribing with no transcript ready passes, and so does a
// ready one in another status. Success therefore does not prove that a transcript exists.
Status SessionRecord::require_stable_transcript() const {
  TRY_VOID(require_audio(capture_mode));
  if (transcript_ready && status == SessionStatusLabel::Transcribing) {
    return std::unexpected(WorkspaceError::conflict("Wait for transcript refinement to finish."));
  }
  return {};
}

nlohmann::ordered_json to_json(const SessionRecord& s) {
  // 31 equals the number of add calls below; keep the two in step when a key is added or removed.
  JsonObject out(31);
  out.add("id", s.id);
  out.add("clientId", s.client_id);
  out.add("captureMode", as_json_word(s.capture_mode));
  out.add("mediaId", optional_text(s.media_id));
  out.add("type", as_str(s.type));
  out.add("date", s.date);
  out.add("durationSeconds", s.duration_seconds);
  out.add("status", as_str(s.status));
  out.add("failureReason", optional_text(s.failure_reason));
  out.add("interrupted", s.interrupted);
  out.add("sourceName", s.source_name);
  out.add("isRecording", s.is_recording);
  out.add("archived", s.archived);
  out.add("archivedAt", optional_text(s.archived_at));
  out.add("transcriptReady", s.transcript_ready);
  out.add("liveDraftReady", s.live_draft_ready);
  out.add("transcriptPreview", s.transcript_preview);
  // Starts as an explicit array, so a session without speakers sends [] and not null.
  auto speakers = nlohmann::ordered_json::array();
  for (const auto& speaker : s.speakers) speakers.push_back(to_json(speaker));
  out.add("speakers", std::move(speakers));
  out.add("speakerIdentityChecked", s.speaker_identity_checked);
  out.add("selfSpeakerId", optional_text(s.self_speaker_id));
  out.add("modelsLabel", optional_text(s.models_label));
  out.add("moodSpeakerId", optional_text(s.mood_speaker_id));
  out.add("moodAnalyzedAt", optional_text(s.mood_analyzed_at));
  out.add("summaryReady", s.summary_ready);
  out.add("notes", s.notes);
  out.add("noteStatus", note::to_json(s.note_status));
  out.add("speakerRevision", s.speaker_revision);
  out.add("transcriptRevision", s.transcript_revision);
  out.add("revision", s.revision);
  out.add("createdAt", s.created_at);
  out.add("updatedAt", s.updated_at);
  return std::move(out).take();
}

}  // namespace talvorin::domain::session
