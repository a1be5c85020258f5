#include "vault/voice/voice_attribution.hpp"

#include <string>
#include <vector>

#include "core/base/try.hpp"
#include "domain/voice_profile_error.hpp"
#include "vault/database.hpp"
#include "vault/row/row_read.hpp"

namespace talvorin::vault::voice {
namespace ds = domain::session;

namespace session {
bool valid_track(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  if (space(static_cast<unsigned char>(text.front())) || space(static_cast<unsigned char>(text.back()))) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
    // U+0080..U+009F in UTF-8: 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}
}  // namespace session

namespace attribution {

WorkspaceError voice_profile_changed() { return domain::to_workspace_error(domain::VoiceProfileError::Changed); }

Status record_roster_change(Connection& tx, std::string_view session_id, std::string_view speaker_id,
                            RosterState previous, RosterState next, std::int64_t at_ms) {
  if (previous == next) return {};
  std::string_view person = "unknown";
  if (next.self) {
    if (next.role == ds::SpeakerRole::Client || next.role == ds::SpeakerRole::Other) {
      return std::unexpected(voice_profile_changed());
    }
    person = "therapist";
  } else if (next.role == ds::SpeakerRole::Client) {
    person = "client";
  }
  auto stmt = TRY(tx.prepare_or_error(
      "INSERT INTO session_speaker_decisions (session_id, generation, track, person, client_id, method, updated_at) "
      "SELECT id, transcription_generation, ?2, ?3, CASE WHEN ?3 = 'client' THEN client_id END, 'manual', ?4 "
      "FROM sessions WHERE id = ?1 "
      "ON CONFLICT (session_id, generation, track) DO UPDATE SET person = excluded.person, client_id = "
      "excluded.client_id, "
      "method = 'manual', score = NULL, margin = NULL, profile_id = NULL, profile_revision = NULL, policy_version = "
      "NULL, "
      "updated_at = excluded.updated_at"));
  stmt.bind(1, session_id).bind(2, speaker_id).bind(3, person).bind(4, at_ms);
  return stmt.run();
}

Result<bool> client_track_allowed(Connection& connection, std::string_view session_id, std::string_view speaker_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT EXISTS(SELECT 1 FROM session_speakers WHERE session_id = ?1 AND speaker_id = ?2 AND deleted_at IS NULL "
      "AND role = 'Client') OR EXISTS(SELECT 1 FROM session_speaker_decisions d JOIN sessions s ON s.id = d.session_id "
      "WHERE d.session_id = ?1 AND d.track = ?2 AND d.generation = s.transcription_generation AND d.person = 'client' "
      "AND d.client_id = s.client_id AND d.method IN ('manual', 'confirmed', 'automatic'))"));
  stmt.bind(1, session_id).bind(2, speaker_id);
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt.integer(0) != 0;
}

Status require_client_track(Connection& connection, std::string_view session_id, std::string_view speaker_id) {
  if (!TRY(client_track_allowed(connection, session_id, speaker_id))) {
    return domain::fail(domain::VoiceProfileError::ClientSpeakerUnconfirmed);
  }
  return {};
}

}  // namespace attribution

}  // namespace talvorin::vault::voice
