// Consent records: an append-only list of decisions per session, participant and scope.
// The functions here work on a connection (or transaction) the caller already holds under
// the vault's locks; the Vault methods take the locks themselves. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/consent_record.hpp"
#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::consent {

namespace dc = domain::consent;

inline constexpr std::size_t kMaxParticipants = 24;
inline constexpr std::size_t kMaxChanges = 72;

// The store's refusals, as the page sees them.
WorkspaceError storage_failure();
WorkspaceError consent_missing();
WorkspaceError session_unavailable();
WorkspaceError notes_only_session();
WorkspaceError consent_changed();
WorkspaceError invalid_participants();
WorkspaceError unreadable_session_id();

struct SessionContext {
  std::string client_id;
  std::vector<dc::ConsentParticipant> participants;  // therapist, client, then guests by speaker id
};

struct ClientVoicePermission {
  bool granted = false;
  std::int64_t sequence = 0;  // of the latest record, 0 when there is none
};

Status initialize(Connection& connection);
Result<SessionContext> context(Connection& connection, std::string_view session_id);
// The record columns "seq,id,session_id,participant,participant_key,scope,decision,at" of a row.
Result<dc::ConsentRecord> read_record(const Statement& row);
Result<dc::SessionConsent> read_session(Connection& connection, std::string_view session_id);
Status require_scope(Connection& connection, std::string_view session_id, dc::ConsentScope scope);
Result<dc::SessionConsent> validate_change_request(Connection& connection, const dc::SetSessionConsentInput& request);
Result<ClientVoicePermission> client_voice_permission(Connection& connection, std::string_view client_id);

}  // namespace talvorin::vault::consent

namespace talvorin::vault::consent_runtime {

// For stores that need consent inside their own transaction; the session id comes as text.
Status require_scope_for_id(Connection& connection, std::string_view session_id, domain::consent::ConsentScope scope);

}  // namespace talvorin::vault::consent_runtime
