// The preparation fingerprint: a digest of exactly the records of one client that a brief is
// prepared from (the client's revision and, per active session, its id, revision, note version
// and finalisation time), so a brief is known to be out of date once they change.
// `prepare_fingerprint` runs on a connection the caller holds, inside its transaction where
// there is one; `preparation_fingerprint` takes the connection itself. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

// 64 lowercase hex digits; an archived client is refused.
Result<std::string> prepare_fingerprint(Connection& connection, std::string_view client_id);
Result<std::string> preparation_fingerprint(Vault& vault, std::string_view client_id);

}  // namespace talvorin::vault::assistant
