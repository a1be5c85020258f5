// What the assistant stored about a client that is being deleted: the client's brief chats go
// with the client, each recorded in the activity log as a deleted chat. Runs inside the
// caller's audited transaction and moves `head` with each event; the clients store reaches it
// through its hook, which `register_hooks` fills.
#pragma once

#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "vault/database.hpp"
#include "vault/store_hooks.hpp"

namespace talvorin::vault::assistant {

// The number of brief chats removed.
Result<std::size_t> remove_client_briefs(Connection& tx, std::string_view client_id, domain::audit::AuditHead& head);

// The assistant's part in a client's deletion (clients::AssistantRemoval).
void register_hooks(StoreHooks& hooks);

}  // namespace talvorin::vault::assistant
