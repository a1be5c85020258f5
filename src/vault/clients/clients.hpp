// The clients table: rows to records, the list with the proposed next reference, the edit
// state the changes read, and the five client changes. The read helpers take a connection
// (the vault's, a transaction on it, or the export connection); the operations on `Vault`
// take its locks themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/client/client.hpp"
#include "domain/client/client_inputs.hpp"
#include "domain/session/capture_mode.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::clients {

struct ClientRow {
  std::string id, name, reference, pronouns, email, phone, focus, notes, color, recording_preference;
  std::optional<std::string> recording_preference_updated_at;
  std::optional<std::string> archived_at;
  std::int64_t revision = 0;
  std::string created_at, updated_at;
  std::uint32_t session_count = 0;
  std::optional<std::string> last_session_date;

  // Columns by name; a missing or mistyped column is a database failure.
  static Result<ClientRow> read(const Statement& stmt);
  Result<domain::client::ClientRecord> into_record() &&;
};

struct ClientEditState {
  std::string reference;
  std::string recording_preference;
  std::optional<std::string> recording_preference_updated_at;
  std::optional<std::string> archived_at;
  std::int64_t revision = 0;
};

WorkspaceError client_gone();

// What the assistant stored about a client being deleted (store_hooks.hpp; the assistant
// registers it): removed inside `delete_client`'s transaction after the client's voices and
// before the client's row, each removal appended to the activity log through `head`.
struct AssistantRemoval {
  using Fn = std::function<Status(Connection& tx, std::string_view client_id, domain::audit::AuditHead& head)>;
};

Result<domain::client::ClientListResponse> query_client_list(Connection& connection);
Result<domain::client::ClientRecord> query_single_client(Connection& connection, std::string_view client_id);
// None when no live client has the id.
Result<std::optional<ClientEditState>> read_edit_state(Connection& connection, std::string_view client_id);
// The failure of a client insert or update: a duplicate reference is a conflict.
WorkspaceError map_constraint_error(int result_code, std::string_view database_message);
Status require_session_client(Connection& connection, std::string_view client_id, domain::session::CaptureMode mode);

// Reads under the connection lock.
Result<domain::client::ClientRecord> get_client(Vault& vault, std::string_view client_id);
Result<domain::client::ClientListResponse> list_clients(Vault& vault);

// Changes, each one write transaction.
Result<domain::client::ClientRecord> create_client(Vault& vault, const domain::client::CreateClientInput& input);
Result<domain::client::ClientRecord> update_client(Vault& vault, const domain::client::UpdateClientInput& input);
Result<domain::client::ClientRecord> archive_client(Vault& vault, std::string_view client_id);
Result<domain::client::ClientRecord> restore_client(Vault& vault, std::string_view client_id);
Status delete_client(Vault& vault, std::string_view client_id);

// The clients table and its indexes; created by opening::initialize in its order.
Status initialize(Connection& connection);

}  // namespace talvorin::vault::clients
