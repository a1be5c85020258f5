/*
 * Guards reads of stored vocabulary by checking the workspace language and decoding the aliases
 * column, with each failure returned as a vault error.
 */
#include "vault/vocabulary_rows.hpp"

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "vault/row_read.hpp"

namespace talvorin::vault::vocabulary {

WorkspaceError unreadable_entry() { return WorkspaceError::vault("Saved vocabulary could not be read."); }

// No live settings row is a database failure; a language other than "en" gets its own message.
Status require_workspace_language(Connection& db) {
  auto stmt = TRY(db.prepare_or_error("SELECT default_language FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  if (TRY(row::text(stmt, 0)) != kSpeechLanguage) {
    return std::unexpected(WorkspaceError::vault("The saved speech language is unsupported."));
  }
  return {};
}

// Text that is not JSON, is not an array or holds a non-string element gives the same error, and
// no partial list is returned. "[]" is valid and gives no aliases.
Result<std::vector<std::string>> parse_stored_aliases(const std::string& text) {
  std::vector<std::string> aliases;
  try {
    const auto parsed = nlohmann::json::parse(text);
    if (!parsed.is_array()) return std::unexpected(unreadable_entry());
    for (const auto& alias : parsed) {
      if (!alias.is_string()) return std::unexpected(unreadable_entry());
      aliases.push_back(alias.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(unreadable_entry());
  }
  return aliases;
}

}  // namespace talvorin::vault::vocabulary
