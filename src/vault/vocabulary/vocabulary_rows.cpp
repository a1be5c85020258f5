/*
 * Creates the clinician_vocabulary table and holds the checks that go before trust in its rows.
 * One check confirms that the workspace is kept in the supported language, the other decodes the
 * aliases column. Failures come back as values, so a JSON parse error does not reach the caller as
 * an exception.
 */
#include "vault/vocabulary/vocabulary_rows.hpp"

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/errors/vocabulary_error.hpp"
#include "vault/row/row_read.hpp"

namespace talvorin::vault::vocabulary {

WorkspaceError unreadable_entry() { return domain::to_workspace_error(domain::VocabularyError::EntryUnreadable); }

// A missing settings row is a database failure, while a language other than "en" is a vocabulary
// error, so the two stay distinguishable.
Status require_workspace_language(Connection& db) {
  auto stmt =
      TRY(db.prepare_or_error("SELECT default_language FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  if (TRY(row::text(stmt, 0)) != kSpeechLanguage) {
    return domain::fail(domain::VocabularyError::LanguageUnsupported);
  }
  return {};
}

Result<std::vector<std::string>> parse_stored_aliases(const std::string& text) {
  std::vector<std::string> aliases;
  try {
    const auto parsed = nlohmann::json::parse(text);
    if (!parsed.is_array()) return std::unexpected(unreadable_entry());
    // One wrong element refuses the whole list: ["a", 5] gives an error, not the single alias "a".
    for (const auto& alias : parsed) {
      if (!alias.is_string()) return std::unexpected(unreadable_entry());
      aliases.push_back(alias.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(unreadable_entry());
  }
  return aliases;
}

namespace {

// The table-level CHECK means a manual row cannot be pending. UNIQUE covers the term's own key but
// not the aliases, so a clash with an alias has to be found by reading the rows.
constexpr std::string_view kVocabularyTable = R"sql(
CREATE TABLE clinician_vocabulary (
  id TEXT PRIMARY KEY,
  clinician_id INTEGER NOT NULL REFERENCES workspace_settings(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('speech', 'note_terminology')),
  term TEXT NOT NULL CHECK (length(term) BETWEEN 2 AND 128),
  term_key TEXT NOT NULL,
  language TEXT NOT NULL,
  aliases TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('manual', 'suggested')),
  state TEXT NOT NULL CHECK (state IN ('pending', 'approved', 'dismissed')),
  revision INTEGER NOT NULL CHECK (revision >= 1),
  updated_at TEXT NOT NULL,
  CHECK (source = 'suggested' OR state != 'pending'),
  UNIQUE (clinician_id, kind, language, term_key)
);
)sql";

}  // namespace

// The clinician vocabulary table; created by opening::initialize in its order.
Status initialize(Connection& connection) { return connection.exec_or_error(kVocabularyTable); }

}  // namespace talvorin::vault::vocabulary
