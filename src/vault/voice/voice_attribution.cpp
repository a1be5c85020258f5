/*
 * Decides which speaker tracks count as the session's client and turns roster edits into human
 * decisions. `context` reads the session's client, generation and review state;
 * `client_track_allowed` builds on it, and `require_client_track` turns a plain no into an error.
 * `record_roster_change` maps the new role to a person and leaves the writing to
 * `write_human_decision`. Several queries may run per call, so they rely on the caller's
 * transaction for one consistent view.
 */
#include "vault/voice/voice_attribution.hpp"

#include <optional>
#include <string>

#include "core/base/try.hpp"
#include "domain/errors/voice_profile_error.hpp"
#include "vault/database.hpp"
#include "vault/row/row_read.hpp"

namespace talvorin::vault::voice {
namespace ds = domain::session;

namespace session {
// The limit counts bytes, not characters: 256 plain letters pass, but 129 two-byte letters make
// 258 and fail. Spaces are allowed inside a name, though not at its ends.
bool valid_track(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  if (space(static_cast<unsigned char>(text.front())) || space(static_cast<unsigned char>(text.back()))) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes above 127 could be negative and be refused as control
    // characters.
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

Result<Context> context(Connection& connection, std::string_view session_id) {
  // One row answers all three questions. Decisions count only at the current generation, so a new
  // transcription leaves older ones out, while an own track or an assigned role counts regardless
  // of generation.
  auto row = connection.prepare(
      "SELECT s.client_id, s.transcription_generation, s.self_speaker_id IS NOT NULL "
      "OR EXISTS(SELECT 1 FROM session_speaker_decisions d WHERE d.session_id = s.id "
      "AND d.generation = s.transcription_generation) "
      "OR EXISTS(SELECT 1 FROM session_speakers p WHERE p.session_id = s.id AND p.deleted_at IS NULL "
      "AND p.role <> 'Unassigned') "
      "FROM sessions s WHERE s.id = ?1 AND s.deleted_at IS NULL");
  if (!row) return std::unexpected(WorkspaceError::from_database_failure());
  row->bind(1, session_id);
  auto found = row->next_row();
  if (!found || !*found || row->type(0) != SQLITE_TEXT) {
    return std::unexpected(WorkspaceError::from_database_failure());
  }
  return Context{row->text(0), row->integer(1), row->integer(2) != 0};
}

Result<HumanWrite> record_roster_change(Connection& tx, std::string_view session_id, std::string_view speaker_id,
                                        RosterState previous, RosterState next, std::int64_t at_ms,
                                        const domain::audit::AuditHead& head) {
  // An unchanged state writes no decision and returns the head as it came.
  if (previous == next) return HumanWrite{false, head};
  using Kind = domain::voice::SpeakerIdentity::Kind;
  // The after view decides who the track is; the own track is the clinician or nobody.
  std::optional<Kind> person;
  switch (next.role) {
    case ds::SpeakerRole::Therapist:
    case ds::SpeakerRole::Unassigned:
      // Here the own-voice flag decides, not the role: a Therapist role without it is recorded as
      // Unknown, and an Unassigned own track as Therapist.
      person = next.self ? Kind::Therapist : Kind::Unknown;
      break;
    case ds::SpeakerRole::Client:
      if (!next.self) person = Kind::Client;
      break;
    case ds::SpeakerRole::Other:
      if (!next.self) person = Kind::Unknown;
      break;
  }
  // Reached with no person when the own track is given the Client or Other role.
  if (!person) return std::unexpected(voice_profile_changed());
  return write_human_decision(tx, session_id, speaker_id, *person, domain::voice::DecisionKind::Manual, at_ms, head);
}

Result<bool> client_track_allowed(Connection& connection, std::string_view session_id, std::string_view speaker_id) {
  const auto ctx = TRY(context(connection, session_id));
  // Nobody has said who is who yet: every speaker is still a candidate.
  if (!ctx.reviewed) return true;
  // The speaker must be present on either path. A Client role is enough by itself; otherwise a
  // decision must name this session's client at this generation. A merely suggested match does not
  // qualify, nor does a decision at generation 3 once the session is at 4.
  auto stmt = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM session_speakers p WHERE p.session_id = ?1 AND p.speaker_id = ?2 "
      "AND p.deleted_at IS NULL AND (p.role = 'Client' OR EXISTS(SELECT 1 FROM session_speaker_decisions d "
      "WHERE d.session_id = ?1 AND d.generation = ?3 AND d.track = ?2 AND d.person = 'client' "
      "AND d.client_id = ?4 AND d.method IN ('manual', 'confirmed', 'automatic'))))");
  if (!stmt) return std::unexpected(WorkspaceError::from_database_failure());
  stmt->bind(1, session_id).bind(2, speaker_id).bind(3, ctx.generation).bind(4, ctx.client_id);
  auto found = stmt->next_row();
  if (!found || !*found) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt->integer(0) != 0;
}

Status require_client_track(Connection& connection, std::string_view session_id, std::string_view speaker_id) {
  // A failed read is passed on as it is; only a definite no becomes the unconfirmed-speaker error.
  if (!TRY(client_track_allowed(connection, session_id, speaker_id))) {
    return domain::fail(domain::VoiceProfileError::ClientSpeakerUnconfirmed);
  }
  return {};
}

}  // namespace attribution

}  // namespace talvorin::vault::voice
