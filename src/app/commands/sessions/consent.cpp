/*
 * Reads and records the consent of a session for the page. Reading checks the id and goes straight
 * to the vault, while writing goes through the consent service, so that a withdrawal also stops
 * the work it affects. Both handlers hold the workspace access until their reply is built.
 */
#include "app/commands/sessions/consent.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/consent/consent_inputs.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/uuid.hpp"
#include "services/session_consent/session_consent_service.hpp"
#include "vault/consent/consent.hpp"

namespace talvorin::app::commands::sessions {
namespace {

namespace dconsent = domain::consent;

Result<Json> get_session_consent(const CommandContext& context, domain::session::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // The id is taken exactly as sent: surrounding white space is not a session.
  auto id = domain::Uuid::parse(input.id);
  // An id that does not parse ends here as a validation error, before any vault read. Otherwise
  // the query gets the parsed id turned back into text, not the page's own string.
  if (!id) return std::unexpected(WorkspaceError::validation("Choose an available session."));
  return reply(on_vault(
      access, [vault, id = id->to_string()] { return talvorin::vault::consent::session_consent(*vault, id); }));
}

Result<Json> set_session_consent(const CommandContext& context, dconsent::SetSessionConsentInput input) {
  auto consent = TRY(managed<services::session_consent::SessionConsentService>(context));
  auto access = TRY(enter_workspace(context));
  return reply(consent->set(input));
}

}  // namespace

Status register_consent_commands(CommandTable& table) {
  TRY_VOID(table.add("get_session_consent", get_session_consent));
  TRY_VOID(table.add("set_session_consent", set_session_consent));
  return {};
}

}  // namespace talvorin::app::commands::sessions
