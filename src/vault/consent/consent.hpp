// Consent records: an append-only list of decisions per session, participant and scope.
// The functions taking a connection work on one (or a transaction) the caller already holds
// under the vault's locks; those taking the vault take the locks themselves. Nothing is kept
// between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_record.hpp"
#include "vault/database.hpp"
#include "vault/store_hooks.hpp"
#include "vault/vault_fwd.hpp"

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

// A write's outcome: the session's consent after it and the activity-log head after its events.
struct ConsentWrite {
  dc::SessionConsent consent;
  domain::audit::AuditHead head;
};

struct ClientVoiceGrant {
  std::string client_id;
  std::int64_t sequence = 0;
  domain::audit::AuditHead head;
};

// What withdrawing a person's voice recognition takes with it (store_hooks.hpp; the voice
// store registers it): their stored voice, removed inside the consent write's transaction after
// the change's record and before its activity event. The head after the removal's own events;
// a guest has no stored voice and leaves `head` as it is.
struct VoiceWithdrawal {
  using Fn = std::function<Result<domain::audit::AuditHead>(Connection& tx, const dc::ConsentParticipant& participant,
                                                            std::int64_t at_ms, const domain::audit::AuditHead& head)>;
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

// Inside the caller's write transaction, appending one event per change after `head`; the
// caller commits or rolls back. A withdrawn voice recognition runs the vault's VoiceWithdrawal
// from `hooks` and is refused, changing nothing, when it was not registered.
Result<ConsentWrite> write(Connection& tx, const StoreHooks& hooks, const dc::SetSessionConsentInput& request,
                           std::int64_t at_ms, const domain::audit::AuditHead& head);
// The consents given while a session is created, in the creating transaction; they must
// grant `required` for the therapist and the client.
Result<ConsentWrite> append_initial_consents(Connection& tx, const StoreHooks& hooks, std::string_view session_id,
                                             const std::vector<dc::ConsentChange>& changes, dc::ConsentScope required,
                                             std::int64_t at_ms, const domain::audit::AuditHead& head);
// The client's voice-recognition grant that voice learning records; refused as changed when
// the client's latest voice decision is no longer `expected_sequence`.
Result<ClientVoiceGrant> grant_client_voice_for_profile(Connection& tx, const StoreHooks& hooks,
                                                        std::string_view session_id, std::int64_t expected_sequence,
                                                        std::int64_t at_ms, const domain::audit::AuditHead& head);

// Consent of a session's participants, under the vault's locks.
Result<dc::SessionConsent> session_consent(Vault& vault, std::string_view session_id);
// Checks a change against the current consent; writes nothing.
Result<dc::SessionConsent> validate_session_consent(Vault& vault, const dc::SetSessionConsentInput& input);
// An audited write; a storage or activity-log failure leaves the vault failed.
Result<dc::SessionConsent> set_session_consent(Vault& vault, const dc::SetSessionConsentInput& input);
// False when a participant has not granted the scope.
Result<bool> session_scope_allowed(Vault& vault, std::string_view session_id, dc::ConsentScope scope);
Status require_session_consent(Vault& vault, std::string_view session_id, dc::ConsentScope scope);

}  // namespace talvorin::vault::consent

namespace talvorin::vault::consent::runtime {

// For stores that need consent inside their own transaction; the session id comes as text.
Status require_scope_for_id(Connection& connection, std::string_view session_id, domain::consent::ConsentScope scope);

}  // namespace talvorin::vault::consent::runtime
