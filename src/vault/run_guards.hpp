// Refusals that keep a session, or a client's sessions, from being archived or deleted while
// a mood analysis or a note draft is being prepared for them. Called inside the caller's
// write transaction, before anything changes; deleted and archived sessions count too.
#pragma once

#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault {
namespace mood {
// `verb` is what the user is doing: "archiving" or "deleting".
Status guard_session(Connection& connection, std::string_view session_id, std::string_view verb);
Status guard_client(Connection& connection, std::string_view client_id, std::string_view verb);
}  // namespace mood

namespace notes::summary {
Status guard_session(Connection& connection, std::string_view session_id, std::string_view verb);
Status guard_client(Connection& connection, std::string_view client_id, std::string_view verb);
}  // namespace notes::summary

// True when the query, with `?1` bound to `id`, selects a true EXISTS.
Result<bool> exists_for(Connection& connection, std::string_view sql, std::string_view id);
}  // namespace talvorin::vault
