// A session as the page and the services see it. The stores fill it from their rows;
// it crosses to the page, the client export and the workspace events as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_writer.hpp"
#include "domain/session/note_status.hpp"
#include "domain/session/capture_mode.hpp"
#include "domain/session/session_speaker.hpp"
#include "domain/session/session_status.hpp"
#include "domain/session/session_type.hpp"

namespace talvorin::domain::session {

struct SessionRecord {
  std::string id;
  std::string client_id;
  CaptureMode capture_mode = CaptureMode::Recorded;
  std::optional<std::string> media_id;
  SessionType type = SessionType::FollowUp;
  std::string date;
  std::uint32_t duration_seconds = 0;
  SessionStatusLabel status = SessionStatusLabel::NotesDraft;
  std::optional<std::string> failure_reason;
  bool interrupted = false;
  std::string source_name;
  bool is_recording = false;
  bool archived = false;
  std::optional<std::string> archived_at;
  bool transcript_ready = false;
  bool live_draft_ready = false;
  std::string transcript_preview;
  std::vector<SessionSpeakerRecord> speakers;
  bool speaker_identity_checked = false;
  std::optional<std::string> self_speaker_id;
  std::optional<std::string> models_label;
  std::optional<std::string> mood_speaker_id;
  std::optional<std::string> mood_analyzed_at;
  bool summary_ready = false;
  std::string notes;
  NoteStatus note_status = NoteDraft{};
  std::int64_t speaker_revision = 0;
  std::int64_t transcript_revision = 0;
  std::int64_t revision = 0;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;

  // Refuses a notes-only session and one whose transcript is still being refined.
  Status require_stable_transcript() const;
};

// The page form, as text or as a tree (`to_json`).
template <JsonOutput Out>
void write_json(Out& out, const SessionRecord& session);
nlohmann::ordered_json to_json(const SessionRecord& session);

}  // namespace talvorin::domain::session
