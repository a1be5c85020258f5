/*
 * Deletes a client's prepared chats with one statement, then appends one audit event per deleted
 * row, each built on the head the one before returned.
 */
#include "vault/assistant/removal.hpp"

#include "core/base/try.hpp"
#include "vault/audited_write.hpp"
#include "vault/clients/clients.hpp"

namespace talvorin::vault::assistant {

Result<std::size_t> remove_client_briefs(Connection& tx, std::string_view client_id, domain::audit::AuditHead& head) {
  auto drop = TRY(tx.prepare_or_error("DELETE FROM assistant_chats WHERE prepare_client_id = ?1"));
  drop.bind(1, client_id);
  TRY_VOID(drop.run());
  // Read straight after the delete, since a later write on this connection would replace the
  // count.
  const auto removed = static_cast<std::size_t>(tx.changes());
  for (std::size_t i = 0; i < removed; ++i) {
    head = TRY(append_audit_event(tx, head, domain::audit::AuditEventKind::AssistantChatDeleted, std::nullopt));
  }
  return removed;
}

void register_hooks(StoreHooks& hooks) {
  hooks.set<clients::AssistantRemoval>(
      [](Connection& tx, std::string_view client_id, domain::audit::AuditHead& head) -> Status {
        // The hook reports no count; a failure still goes back to its caller.
        TRY(remove_client_briefs(tx, client_id, head));
        return {};
      });
}

}  // namespace talvorin::vault::assistant
