/*
 * Reads and saves the assistant's scope in the single live workspace settings row, and looks up
 * evidence text kept in the provenance JSON of chat messages. A reader gets the scope together
 * with the row's revision and hands that revision back when saving, so a save based on an outdated
 * read changes nothing. `query_assistant_settings` works on a connection the caller already holds;
 * the `Vault` functions obtain one themselves.
 */
#include "vault/assistant/settings.hpp"

#include <limits>

#include "core/base/try.hpp"
#include "domain/errors/assistant_error.hpp"
#include "vault/row/row_read.hpp"
#include "vault/time_text.hpp"

namespace talvorin::vault::assistant {

using domain::AssistantError;
using domain::assistant::AssistantScope;
using domain::assistant::AssistantSettings;

Result<AssistantSettings> query_assistant_settings(Connection& db) {
  auto stmt =
      TRY(db.prepare_or_error("SELECT assistant_scope, revision FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  const std::string stored = TRY(row::text(stmt, 0));
  const std::int64_t revision = TRY(row::integer(stmt, 1));
  const auto scope = domain::assistant::parse_scope_stored(stored);
  // A stored word that does not parse is an error; no default scope is put in its place.
  if (!scope) return domain::fail(AssistantError::SettingsUnreadable);
  return AssistantSettings{*scope, revision};
}

Result<AssistantSettings> assistant_settings(Vault& vault) {
  return vault.with_connection([&](Connection& db) { return query_assistant_settings(db); });
}

Result<AssistantSettings> save_assistant_settings(Vault& vault, std::int64_t expected_revision, AssistantScope scope) {
  if (expected_revision < 1) return domain::fail(AssistantError::SettingsRevisionMissing);
  // Refused here because `expected_revision + 1` below would overflow a signed integer.
  if (expected_revision == std::numeric_limits<std::int64_t>::max()) {
    return domain::fail(AssistantError::SettingsRevisionOverflow);
  }
  return vault.with_write_connection([&](Connection& tx) -> Result<AssistantSettings> {
    const std::string now = now_rfc3339();
    auto update =
        TRY(tx.prepare_or_error("UPDATE workspace_settings SET assistant_scope=?1, revision=?2, updated_at=?3 WHERE "
                                "id=1 AND deleted_at IS NULL "
                                "AND revision=?4"));
    update.bind(1, domain::assistant::stored_word(scope)).bind(2, expected_revision + 1).bind(3, now);
    update.bind(4, expected_revision);
    TRY_VOID(update.run());
    // The update matches only the expected revision: expecting 4 while the row holds 5 changes no
    // row. A missing or deleted row ends here too.
    if (tx.changes() != 1) return domain::fail(AssistantError::SettingsMoved);
    return AssistantSettings{scope, expected_revision + 1};
  });
}

Result<std::optional<std::string>> saved_assistant_evidence(Vault& vault, std::string_view chat_id,
                                                            std::string_view source_id, std::uint32_t seq) {
  return vault.with_connection([&](Connection& db) -> Result<std::optional<std::string>> {
    // `json_each` gives one row per evidence item. If a source was saved at positions 3 and 7,
    // asking with `seq` 5 finds the text from 3.
    auto stmt = TRY(db.prepare_or_error(
        "SELECT json_extract(e.value,'$.text') FROM assistant_messages m, json_each(m.provenance,'$.evidence') e WHERE "
        "m.chat_id=?1 AND m.seq<=?2 AND json_extract(e.value,'$.sourceId')=?3 ORDER BY m.seq DESC LIMIT 1"));
    stmt.bind(1, chat_id).bind(2, static_cast<std::int64_t>(seq)).bind(3, source_id);
    if (!TRY(stmt.next_row())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(row::text(stmt, 0)));
  });
}

}  // namespace talvorin::vault::assistant
