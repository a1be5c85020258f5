/*
 * Turns the activity flags stored on `sessions` into refusals. Each guard runs a SELECT EXISTS
 * through `exists_for` and hands the result to `refuse_when`, which gives back the database error,
 * a conflict with a sentence for the user, or success. The mood guards read `mood_active` and the
 * summary guards `summary_active`, for one session by its id or for a client's sessions by
 * `client_id`. Nothing is written here, so the answer holds only while the caller's transaction
 * keeps those rows from changing.
 */
#include "vault/run_guards.hpp"

#include <string>

namespace talvorin::vault {

// SELECT EXISTS gives one row whether or not a record matches, so a step without a row is a failed
// query and must not be read as "not active".
Result<bool> exists_for(Connection& connection, std::string_view sql, std::string_view id) {
  auto stmt = TRY(connection.prepare_or_error(sql));
  stmt.bind(1, id);
  if (stmt.step() != SQLITE_ROW) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt.integer(0) != 0;
}

namespace {

// The query's own error is passed on before the flag is looked at, so a database fault stops the
// action just as an active run does.
Status refuse_when(Result<bool> active, std::string message) {
  if (!active) return std::unexpected(active.error());
  if (*active) return std::unexpected(WorkspaceError::conflict(std::move(message)));
  return {};
}

// `mood_sentence("deleting", "client")` gives "Wait for mood analysis to finish, or cancel it,
// before deleting this client."
std::string mood_sentence(std::string_view verb, std::string_view what) {
  return "Wait for mood analysis to finish, or cancel it, before " + std::string(verb) + " this " + std::string(what) +
         ".";
}

// Unlike the mood sentence, this one offers no cancelling; waiting is the only way on it names.
std::string summary_sentence(std::string_view verb, std::string_view what) {
  return "Wait for summary creation to finish before " + std::string(verb) + " this " + std::string(what) + ".";
}

}  // namespace

namespace mood {
Status guard_session(Connection& connection, std::string_view session_id, std::string_view verb) {
  return refuse_when(
      exists_for(connection, "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1 AND mood_active = 1)", session_id),
      mood_sentence(verb, "session"));
}
// One active session is enough: with three sessions and `mood_active = 1` on one of them, the
// whole client is refused.
Status guard_client(Connection& connection, std::string_view client_id, std::string_view verb) {
  return refuse_when(
      exists_for(connection, "SELECT EXISTS(SELECT 1 FROM sessions WHERE client_id = ?1 AND mood_active = 1)",
                 client_id),
      mood_sentence(verb, "client"));
}
}  // namespace mood

namespace notes::summary {
Status guard_session(Connection& connection, std::string_view session_id, std::string_view verb) {
  return refuse_when(
      exists_for(connection, "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND summary_active=1)", session_id),
      summary_sentence(verb, "session"));
}
Status guard_client(Connection& connection, std::string_view client_id, std::string_view verb) {
  return refuse_when(
      exists_for(connection, "SELECT EXISTS(SELECT 1 FROM sessions WHERE client_id=?1 AND summary_active=1)",
                 client_id),
      summary_sentence(verb, "client"));
}
}  // namespace notes::summary

}  // namespace talvorin::vault
