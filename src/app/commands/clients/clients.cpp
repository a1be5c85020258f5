/*
 * Carries out the page's client commands in one pattern: enter the workspace, fetch the vault, and
 * hand a single operation to on_vault together with the workspace share. Update, archive and
 * restore go through change_client, which sends the knowledge notice after the vault change.
 * Delete sends its own notice because no record comes back to take the id from. List and create
 * send none.
 */
#include "app/commands/clients/clients.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/client/client.hpp"
#include "domain/client/client_inputs.hpp"
#include "domain/identifier.hpp"
#include "vault/clients/clients.hpp"

namespace talvorin::app::commands::clients {
namespace {

namespace dc = domain::client;

// The vault change is committed before the notice; a failing notice is still the reply.
Status client_changed(const std::shared_ptr<services::knowledge::KnowledgeChanges>& knowledge,
                      std::string_view client_id) {
  // With no knowledge service there is nobody to tell, and the vault change still counts as a
  // success.
  if (!knowledge) return {};
  return knowledge->client_state_changed(client_id);
}

Result<JsonText> list_clients(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // Goes out through text_reply as JSON text, not as a tree, since the list can be long.
  return on_vault(access, [vault] { return text_reply(vault::clients::list_clients(*vault)); });
}

Result<Json> create_client(const CommandContext& context, dc::CreateClientInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return reply(
      on_vault(access, [vault, input = std::move(input)] { return vault::clients::create_client(*vault, input); }));
}

// Archive, restore and update share their shape: one change, then the notice for the
// record the vault returned.
template <class Change>
Result<Json> change_client(const CommandContext& context, Change change) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return reply(on_vault(
      access,
      [vault, knowledge = knowledge_changes(context), change = std::move(change)]() -> Result<dc::ClientRecord> {
        // A refused change returns here, so no notice goes out for it. After a successful one, the
        // notice uses the id of the returned record, not the id the page sent.
        auto record = TRY(change(*vault));
        TRY_VOID(client_changed(knowledge, record.id));
        return record;
      }));
}

// Captures the whole input because it carries the new values; archive and restore need the id
// alone.
Result<Json> update_client(const CommandContext& context, dc::UpdateClientInput input) {
  return change_client(context,
                       [input = std::move(input)](vault::Vault& v) { return vault::clients::update_client(v, input); });
}

Result<Json> archive_client(const CommandContext& context, dc::ClientIdInput input) {
  return change_client(context,
                       [id = std::move(input.id)](vault::Vault& v) { return vault::clients::archive_client(v, id); });
}

Result<Json> restore_client(const CommandContext& context, dc::ClientIdInput input) {
  return change_client(context,
                       [id = std::move(input.id)](vault::Vault& v) { return vault::clients::restore_client(v, id); });
}

Status delete_client(const CommandContext& context, dc::ClientIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // This one validated id serves both the delete and the notice. A malformed id is refused before
  // any vault work is handed over.
  auto id = TRY(domain::validate_uuid_id(input.id, "Client ID"));
  return on_vault(access, [vault, knowledge = knowledge_changes(context), id = std::move(id)]() -> Status {
    // The delete must come first: a failure returns at this line, so the index never hears of a
    // deletion that did not happen.
    TRY_VOID(vault::clients::delete_client(*vault, id));
    return client_changed(knowledge, id);
  });
}

}  // namespace

// Stops at the first name the table refuses and returns that error; names added before it are not
// taken out here.
Status register_client_commands(CommandTable& table) {
  TRY_VOID(table.add("list_clients", list_clients));
  TRY_VOID(table.add("create_client", create_client));
  TRY_VOID(table.add("update_client", update_client));
  TRY_VOID(table.add("archive_client", archive_client));
  TRY_VOID(table.add("restore_client", restore_client));
  TRY_VOID(table.add("delete_client", delete_client));
  return {};
}

}  // namespace talvorin::app::commands::clients
