// The sessions table read side: rows with their speakers and transcript preview become
// session records; the list, the single read, the lifecycle parse and the small state row
// the transcription runs read. Helpers take a connection; `get_session`, `list_sessions`
// and `has_active_sessions` take the vault's connection lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_lifecycle.hpp"
#include "domain/session/session_record.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::sessions {

struct SessionRow {
  std::string id, client_id, capture_mode;
  std::optional<std::string> media_id;
  std::string session_type, session_date;
  std::uint32_t duration_seconds = 0;
  std::string status;
  std::optional<std::string> failure_reason;
  bool interrupted = false;
  std::string notes;
  std::optional<std::int64_t> note_version;
  std::optional<std::string> note_finalised_at;
  bool live_draft_ready = false, summary_ready = false;
  std::string source_name;
  bool is_recording = false;
  std::optional<std::string> archived_at, self_speaker_id;
  std::int64_t transcript_revision = 0, speaker_revision = 0;
  bool speaker_identity_checked = false;
  std::optional<std::string> mood_speaker_id, mood_analyzed_at;
  std::int64_t revision = 0;
  std::string created_at, updated_at;
  bool has_transcript = false;

  static Result<SessionRow> read(const Statement& stmt);
  Result<domain::session::SessionRecord> into_record(std::vector<domain::session::SessionSpeakerRecord> speakers,
                                                     std::string preview) &&;
};

struct TranscriptionStateRow {
  std::optional<std::string> media_id;
  std::string capture_mode;
  std::uint32_t duration_seconds = 0;
  std::string status;
  std::optional<std::string> failure_reason;
  bool interrupted = false;
  std::optional<std::string> archived_at;
  std::int64_t transcription_generation = 0;

  static Result<std::optional<TranscriptionStateRow>> load(Connection& connection, std::string_view session_id);
  Result<domain::session::SessionLifecycleState> lifecycle() const;
};

WorkspaceError session_not_found();

Result<domain::session::SessionLifecycleState> lifecycle_state(std::string_view status,
                                                               const std::optional<std::string>& failure_reason,
                                                               bool interrupted);
Result<std::vector<domain::session::SessionRecord>> query_sessions(Connection& connection);
Result<domain::session::SessionRecord> query_single_session(Connection& connection, std::string_view session_id);
// One client's sessions, none archived, newest first (by date, then id); no other session row is read.
Result<std::vector<domain::session::SessionRecord>> query_client_sessions(Connection& connection,
                                                                          std::string_view client_id);
// What the dashboard shows first: every interrupted recording and the `newest` other sessions,
// none archived, in the list's order.
Result<std::vector<domain::session::SessionRecord>> query_recent_sessions(Connection& connection, std::size_t newest);

Result<domain::session::SessionRecord> get_session(Vault& vault, std::string_view session_id);
Result<std::vector<domain::session::SessionRecord>> list_sessions(Vault& vault);
// `query_client_sessions` through the connection protocol.
Result<std::vector<domain::session::SessionRecord>> list_client_sessions(Vault& vault, std::string_view client_id);
// Whether any session is neither deleted nor archived.
Result<bool> query_has_active_sessions(Connection& connection);
Result<bool> has_active_sessions(Vault& vault);

}  // namespace talvorin::vault::sessions
