#include "vault/voice_removal.hpp"

#include "base/try.hpp"
#include "domain/voice_profile_error.hpp"
#include "vault/audit_store.hpp"

namespace talvorin::vault::voice {
namespace {

namespace da = domain::audit;

Statement& bind_subject(Statement& stmt, const VoiceSubject& subject) {
  stmt.bind(1, std::string_view(subject.client_id ? "client" : "therapist"));
  if (subject.client_id) {
    stmt.bind(2, *subject.client_id);
  } else {
    stmt.bind_null(2);
  }
  return stmt;
}

}  // namespace

WorkspaceError stored_error() { return domain::to_workspace_error(domain::VoiceProfileError::Unreadable); }
WorkspaceError profile_conflict() { return domain::to_workspace_error(domain::VoiceProfileError::Changed); }

Result<std::vector<std::string>> retire_profile_evidence(Connection& tx, std::string_view profile_id) {
  std::vector<std::string> sessions;
  {
    auto changed = TRY(tx.prepare_or_error(
        "SELECT DISTINCT d.session_id FROM session_speaker_decisions d JOIN sessions s ON s.id=d.session_id "
        "WHERE d.profile_id=?1 AND d.generation=s.transcription_generation "
        "AND d.method IN ('automatic','suggested') AND d.person!='unknown' ORDER BY d.session_id"));
    changed.bind(1, profile_id);
    while (TRY(changed.next_row())) {
      auto id = domain::Uuid::parse(changed.text(0));
      if (!id) return std::unexpected(stored_error());
      sessions.push_back(changed.text(0));
    }
  }
  auto reset = TRY(tx.prepare_or_error(
      "UPDATE session_speaker_decisions SET person='unknown',client_id=NULL,method='unknown',score=NULL,"
      "margin=NULL,profile_id=NULL,profile_revision=NULL,policy_version=NULL "
      "WHERE profile_id=?1 AND method IN ('automatic','suggested')"));
  TRY_VOID(reset.bind(1, profile_id).run());
  for (const auto& session : sessions) {
    auto bump = TRY(tx.prepare_or_error("UPDATE sessions SET speaker_revision=speaker_revision+1 WHERE id=?1"));
    TRY_VOID(bump.bind(1, session).run());
  }
  auto detach = TRY(tx.prepare_or_error(
      "UPDATE session_speaker_decisions SET score=NULL,margin=NULL,profile_id=NULL,profile_revision=NULL,"
      "policy_version=NULL WHERE profile_id=?1"));
  TRY_VOID(detach.bind(1, profile_id).run());
  return sessions;
}

Result<RemovalResult> forget_profile(Connection& tx, const VoiceSubject& subject, std::int64_t expected_revision,
                                     std::int64_t at_ms, const da::AuditHead& head) {
  if (expected_revision < 1 || at_ms < 0) return std::unexpected(profile_conflict());
  std::string profile_id;
  {
    auto find =
        TRY(tx.prepare_or_error("SELECT id FROM voice_profiles WHERE subject=?1 AND client_id IS ?2 AND revision=?3"));
    bind_subject(find, subject).bind(3, expected_revision);
    if (!TRY(find.next_row())) return std::unexpected(profile_conflict());
    if (find.type(0) != SQLITE_TEXT) return std::unexpected(stored_error());
    profile_id = find.text(0);
  }
  const auto id = domain::Uuid::parse(profile_id);
  if (!id || id->is_nil()) return std::unexpected(stored_error());
  auto sessions = TRY(retire_profile_evidence(tx, profile_id));
  auto remove = TRY(tx.prepare_or_error("DELETE FROM voice_profiles WHERE id=?1"));
  TRY_VOID(remove.bind(1, profile_id).run());
  if (tx.changes() != 1) return std::unexpected(profile_conflict());
  auto appended = audit::append(tx, head, da::AuditEvent{at_ms, *id, da::AuditEventKind::VoiceProfileForgotten});
  if (!appended) return std::unexpected(audit::to_workspace_error(appended.error()));
  return RemovalResult{std::move(sessions), *appended};
}

Result<RemovalResult> withdraw_subject(Connection& tx, const VoiceSubject& subject, std::int64_t at_ms,
                                       const da::AuditHead& head) {
  std::int64_t revision = 0;
  {
    auto find = TRY(tx.prepare_or_error("SELECT revision FROM voice_profiles WHERE subject=?1 AND client_id IS ?2"));
    bind_subject(find, subject);
    if (!TRY(find.next_row())) return RemovalResult{{}, head};
    revision = find.integer(0);
  }
  return forget_profile(tx, subject, revision, at_ms, head);
}

}  // namespace talvorin::vault::voice
