/*
 * Writes a session record as one JSON object and guards work that needs a settled transcript.
 * Speakers and note status are written by their own write_json into the same output, so a change
 * to their form also changes the session's.
 */
#include "domain/session/session_record.hpp"

namespace talvorin::domain::session {

Status SessionRecord::require_stable_transcript() const {
  // Comes first so that a notes-only session is told it has no audio, whatever its status.
  TRY_VOID(require_audio(capture_mode));
  // Both conditions matter: a ready transcript while transcribing means refinement is running. A
  // first transcription with nothing ready passes, so success does not prove that a transcript
  // exists.
  if (transcript_ready && status == SessionStatusLabel::Transcribing) {
    return std::unexpected(WorkspaceError::conflict("Wait for transcript refinement to finish."));
  }
  return {};
}

template <JsonOutput Out>
void write_json(Out& out, const SessionRecord& s) {
  out.begin_object();
  field(out, "id", s.id);
  field(out, "clientId", s.client_id);
  field(out, "captureMode", as_json_word(s.capture_mode));
  field(out, "mediaId", s.media_id);
  field(out, "type", as_str(s.type));
  field(out, "date", s.date);
  field(out, "durationSeconds", s.duration_seconds);
  field(out, "status", as_str(s.status));
  field(out, "failureReason", s.failure_reason);
  field(out, "interrupted", s.interrupted);
  field(out, "sourceName", s.source_name);
  field(out, "isRecording", s.is_recording);
  field(out, "archived", s.archived);
  field(out, "archivedAt", s.archived_at);
  field(out, "transcriptReady", s.transcript_ready);
  field(out, "liveDraftReady", s.live_draft_ready);
  field(out, "transcriptPreview", s.transcript_preview);
  // The key has to come directly before the value it names; the array is then filled by one nested
  // object per speaker, in stored order.
  out.key("speakers");
  out.begin_array();
  for (const auto& speaker : s.speakers) write_json(out, speaker);
  out.end_array();
  field(out, "speakerIdentityChecked", s.speaker_identity_checked);
  field(out, "selfSpeakerId", s.self_speaker_id);
  field(out, "modelsLabel", s.models_label);
  field(out, "moodSpeakerId", s.mood_speaker_id);
  field(out, "moodAnalyzedAt", s.mood_analyzed_at);
  field(out, "summaryReady", s.summary_ready);
  field(out, "notes", s.notes);
  out.key("noteStatus");
  write_json(out, s.note_status);
  field(out, "speakerRevision", s.speaker_revision);
  field(out, "transcriptRevision", s.transcript_revision);
  field(out, "revision", s.revision);
  field(out, "createdAt", s.created_at);
  field(out, "updatedAt", s.updated_at);
  out.end_object();
}
// The template body is visible only in this source file, so other sources link against these two
// instantiations; another output type would need its own line.
template void write_json(JsonWriter&, const SessionRecord&);
template void write_json(JsonBuilder&, const SessionRecord&);

nlohmann::ordered_json to_json(const SessionRecord& session) {
  return build_tree([&](JsonBuilder& out) { write_json(out, session); });
}

}  // namespace talvorin::domain::session
