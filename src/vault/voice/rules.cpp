/*
 * Turns a voice subject into its stored key, decides whether a stored profile may still be used,
 * and clears the speaker decisions that rest on a profile. Retiring a profile runs the
 * invalidation first, then strips the profile link from the decisions that survive it. These
 * writes take several statements, so the caller's transaction is what keeps them together.
 */
#include "vault/voice/rules.hpp"

#include "core/base/try.hpp"
#include "domain/errors/voice_profile_error.hpp"
#include "vault/consent/consent.hpp"

namespace talvorin::vault::voice {

WorkspaceError stored_error() { return domain::to_workspace_error(domain::VoiceProfileError::Unreadable); }
WorkspaceError profile_conflict() { return domain::to_workspace_error(domain::VoiceProfileError::Changed); }

SubjectKey subject_key(const VoiceSubject& subject) {
  if (subject.client_id) return {"client", subject.client_id->to_string()};
  return {"therapist", std::nullopt};
}

Statement& bind_subject(Statement& stmt, const VoiceSubject& subject, int first) {
  const auto key = subject_key(subject);
  stmt.bind(first, key.subject);
  if (key.client_id) {
    stmt.bind(first + 1, *key.client_id);
  } else {
    stmt.bind_null(first + 1);
  }
  return stmt;
}

Result<bool> subject_is_permitted(Connection& connection, const VoiceSubject& subject,
                                  std::optional<std::int64_t> consent_sequence) {
  // The clinician's profile carries no consent sequence; one that does is refused.
  if (subject.is_therapist()) return !consent_sequence.has_value();
  if (subject.client_id->is_nil()) return false;
  const std::string client_id = subject.client_id->to_string();
  {
    auto client = TRY(connection.prepare_or_error(
        "SELECT EXISTS(SELECT 1 FROM clients WHERE id=?1 AND deleted_at IS NULL AND recording_preference='allowed')"));
    client.bind(1, client_id);
    if (!TRY(client.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    if (client.integer(0) == 0) return false;
  }
  auto permission = consent::client_voice_permission(connection, client_id);
  if (!permission) return std::unexpected(WorkspaceError::vault("Voice consent could not be read."));
  // Equality ties a profile to one grant: a profile stored under sequence 4 stays refused after a
  // withdrawal at 5 and a new grant at 6.
  return permission->granted && consent_sequence && *consent_sequence == permission->sequence;
}

Result<std::vector<std::string>> invalidate_machine_decisions(Connection& tx, std::string_view profile_id) {
  std::vector<std::string> sessions;
  {
    // Collected before the update, which clears the profile id and method this query selects on. A
    // decision from generation 2 of a session now on generation 3 is still reset below, but its
    // session is neither bumped nor returned.
    auto changed = TRY(tx.prepare_or_error(
        "SELECT DISTINCT d.session_id FROM session_speaker_decisions d JOIN sessions s ON s.id=d.session_id "
        "WHERE d.profile_id=?1 AND d.generation=s.transcription_generation "
        "AND d.method IN ('automatic','suggested') AND d.person!='unknown' ORDER BY d.session_id"));
    changed.bind(1, profile_id);
    while (TRY(changed.next_row())) {
      if (changed.type(0) != SQLITE_TEXT || !domain::Uuid::parse(changed.text(0))) {
        return std::unexpected(stored_error());
      }
      sessions.push_back(changed.text(0));
    }
  }
  auto reset = TRY(tx.prepare_or_error(
      "UPDATE session_speaker_decisions SET person='unknown',client_id=NULL,method='unknown',score=NULL,"
      "margin=NULL,profile_id=NULL,profile_revision=NULL,policy_version=NULL "
      "WHERE profile_id=?1 AND method IN ('automatic','suggested')"));
  TRY_VOID(reset.bind(1, profile_id).run());
  // One step per session however many of its tracks were reset, because the query above is
  // distinct.
  for (const auto& session : sessions) {
    auto bump = TRY(tx.prepare_or_error("UPDATE sessions SET speaker_revision=speaker_revision+1 WHERE id=?1"));
    TRY_VOID(bump.bind(1, session).run());
  }
  return sessions;
}

Result<std::vector<std::string>> retire_profile_evidence(Connection& tx, std::string_view profile_id) {
  auto sessions = TRY(invalidate_machine_decisions(tx, profile_id));
  // The decisions left here were made by other methods; they keep their person and method, so no
  // speaker revision moves.
  auto detach = TRY(tx.prepare_or_error(
      "UPDATE session_speaker_decisions SET score=NULL,margin=NULL,profile_id=NULL,profile_revision=NULL,"
      "policy_version=NULL WHERE profile_id=?1"));
  TRY_VOID(detach.bind(1, profile_id).run());
  return sessions;
}

}  // namespace talvorin::vault::voice
