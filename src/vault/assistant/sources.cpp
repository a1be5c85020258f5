/*
 * Builds the current version of a session from its stored record, its client and its consent, and
 * compares saved versions against it. `source_version` holds the rules on archiving and consent;
 * `validate_sources` reruns it for each saved entry, and `validate_assistant_commit` puts the
 * cancellation and workspace checks in front. The functions taking a `Vault` but no connection
 * obtain one and pass the work on, so code already holding a connection calls the others.
 */
#include "vault/assistant/sources.hpp"

#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "vault/clients/clients.hpp"
#include "vault/consent/consent.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::vault::assistant {

using domain::AssistantError;
using domain::consent::ConsentScope;

Result<AssistantSourceVersion> source_version(Connection& connection, std::string_view session_id,
                                              bool uses_transcript) {
  const auto session = TRY(sessions::query_single_session(connection, session_id));
  const auto client = TRY(clients::query_single_client(connection, session.client_id));
  if (session.archived || client.archived_at) return domain::fail(AssistantError::SessionArchived);
  // The effective flag, not the requested one, goes into the result: a notes-only session asked
  // for with its transcript yields false and needs no consent.
  const bool transcript = uses_transcript && session.capture_mode != domain::session::CaptureMode::NotesOnly;
  if (transcript) {
    TRY_VOID(consent::runtime::require_scope_for_id(connection, session.id, ConsentScope::TranscriptionAndAnalysis));
  }
  return AssistantSourceVersion{session.id, session.revision, transcript};
}

Status validate_sources(Connection& connection, const std::vector<AssistantSourceVersion>& sources) {
  if (sources.size() > kMaxSourceVersions) return domain::fail(AssistantError::TooManySources);
  for (const AssistantSourceVersion& stored : sources) {
    const std::string id = TRY(domain::validate_uuid_id(stored.session_id, "Session ID"));
    // Recomputing with the saved flag applies the archive and consent rules again, so an entry can
    // fail on those before its versions are compared. Saved at revision 7 and now at 8, it fails
    // the comparison.
    const AssistantSourceVersion current = TRY(source_version(connection, id, stored.uses_transcript));
    if (current != stored) return domain::fail(AssistantError::SourcesChanged);
  }
  return {};
}

// Compares no revisions, so a session edited since still passes as long as its consent stands.
Status require_history_consent(Connection& connection, const std::vector<AssistantSourceVersion>& sources) {
  for (const AssistantSourceVersion& source : sources) {
    if (!source.uses_transcript) continue;
    TRY_VOID(
        consent::runtime::require_scope_for_id(connection, source.session_id, ConsentScope::TranscriptionAndAnalysis));
  }
  return {};
}

Status validate_assistant_commit(Vault& vault, Connection& connection,
                                 const std::vector<AssistantSourceVersion>& sources, std::uint64_t close_generation,
                                 const std::stop_token& cancel) {
  if (cancel.stop_requested()) return domain::fail(AssistantError::RequestStopped);
  // An unchanged generation is not enough; the vault must also be ready. Both are checked before
  // any record is read.
  if (vault.close_generation() != close_generation || !vault.ready())
    return std::unexpected(vault.closed_error(domain::to_workspace_error(AssistantError::UnlockFirst)));
  return validate_sources(connection, sources);
}

Result<AssistantSourceVersion> assistant_source_version(Vault& vault, std::string_view session_id,
                                                        bool uses_transcript) {
  // A malformed id fails before the connection is taken.
  const std::string id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  return vault.with_connection([&](Connection& db) { return source_version(db, id, uses_transcript); });
}

Status validate_assistant_sources(Vault& vault, const std::vector<AssistantSourceVersion>& sources) {
  return vault.with_connection([&](Connection& db) { return validate_sources(db, sources); });
}

Status validate_assistant_history_consent(Vault& vault, const std::vector<AssistantSourceVersion>& sources) {
  return vault.with_connection([&](Connection& db) { return require_history_consent(db, sources); });
}

Result<domain::workspace::ClinicianProfile> assistant_clinician_profile(Vault& vault) {
  return vault.with_connection([&](Connection& db) -> Result<domain::workspace::ClinicianProfile> {
    return TRY(workspace::query_settings(db)).profile;
  });
}

}  // namespace talvorin::vault::assistant
