#include "vault/voice_attribution.hpp"

#include "base/try.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice {
namespace ds = domain::session;

namespace session {
bool valid_track(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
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

WorkspaceError voice_profile_changed() { return WorkspaceError::conflict("The voice profile changed. Reload it before continuing."); }

Status record_roster_change(Connection&, std::string_view, std::string_view, RosterState previous, RosterState next,
                            std::int64_t) {
  if (previous == next) return {};
  if (next.self && (next.role == ds::SpeakerRole::Client || next.role == ds::SpeakerRole::Other)) {
    return std::unexpected(voice_profile_changed());
  }
  return {};
}

Result<bool> client_track_allowed(Connection& connection, std::string_view session_id, std::string_view speaker_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT EXISTS(SELECT 1 FROM session_speakers WHERE session_id = ?1 AND speaker_id = ?2 AND deleted_at IS NULL "
      "AND role = 'Client')"));
  stmt.bind(1, session_id).bind(2, speaker_id);
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt.integer(0) != 0;
}

Status require_client_track(Connection& connection, std::string_view session_id, std::string_view speaker_id) {
  if (!TRY(client_track_allowed(connection, session_id, speaker_id))) {
    return std::unexpected(WorkspaceError::conflict("Confirm the client's speaker before starting this analysis."));
  }
  return {};
}

}  // namespace attribution
}  // namespace talvorin::vault::voice
