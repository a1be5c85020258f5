/*
 * Reads a request to change a session's consents from JSON, refusing unknown keys and stopping at
 * the first field that fails, so the caller gets a complete input or an error.
 */
#include "domain/consent/consent_inputs.hpp"

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::consent {

Result<SetSessionConsentInput> SetSessionConsentInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"sessionId", "expectedRevision", "changes"}, UnknownKeys::Refuse));
  SetSessionConsentInput input;
  auto canonical = domain::validate_uuid_id(TRY(required_string(value, "sessionId")), "Session ID");
  // The UUID check's own error is replaced by a decode error that names the JSON key.
  if (!canonical) return std::unexpected(decode_error("invalid UUID in `sessionId`"));
  input.session_id = std::move(*canonical);
  input.expected_revision = TRY(required_u64(value, "expectedRevision"));
  input.changes = TRY(changes_from_json(value, "changes"));
  return input;
}

}  // namespace talvorin::domain::consent
