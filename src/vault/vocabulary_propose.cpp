/*
 * Turns a typed term into a pending speech suggestion, working inside the caller's transaction.
 * The input passes through validation, a search for saved forms and a count of both lists before a
 * row is inserted and the workspace's vocabulary revision is raised. A term that fails one of
 * these tests gives an empty result, whereas a failed read or an unreadable stored row gives an
 * error. The checks and the insert rely on sharing one transaction, since the counts and forms
 * must still hold when the row is written.
 */
#include "vault/vocabulary_propose.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "domain/vocabulary_error.hpp"
#include "domain/vocabulary_keys.hpp"
#include "vault/row_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vocabulary_rows.hpp"

namespace talvorin::vault::vocabulary {
namespace dv = domain::vocabulary;
namespace {

// Runs before the input is looked at, so a missing profile is reported even for a term that would
// be refused. A negative revision counts as damaged data.
Status require_profile(Connection& tx) {
  auto stmt =
      TRY(tx.prepare_or_error("SELECT vocabulary_revision FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
  if (!TRY(stmt.next_row())) return domain::fail(domain::VocabularyError::ProfileUnavailable);
  if (TRY(row::integer(stmt, 0)) < 0) return std::unexpected(WorkspaceError::from_database_failure());
  return {};
}

// Every form (term and aliases) of one stored speech row, re-validated as stored.
Result<std::vector<std::string>> stored_forms(const Statement& stmt) {
  const auto term = TRY(row::text(stmt, 0));
  const auto key = TRY(row::text(stmt, 1));
  const auto aliases = TRY(parse_stored_aliases(TRY(row::text(stmt, 2))));
  const auto valid = dv::VocabularyTermInput{term, aliases}.validate();
  // A stored row must come through today's validation unchanged, key included. If normalising
  // would alter its term or aliases, the row is treated as unreadable, which also fails the
  // proposal that was reading it.
  if (!valid || valid->term != term || valid->aliases != aliases || valid->key != key)
    return std::unexpected(unreadable_entry());
  std::vector<std::string> forms{term};
  forms.insert(forms.end(), aliases.begin(), aliases.end());
  return forms;
}

// The query does not filter on state, so a dismissed row still blocks its forms from being
// suggested again.
Result<bool> contains_forms(Connection& tx, const dv::ValidatedVocabularyTerm& candidate) {
  TRY_VOID(require_workspace_language(tx));
  std::set<std::string> keys{candidate.key};
  keys.insert(candidate.alias_keys.begin(), candidate.alias_keys.end());
  auto stmt = TRY(tx.prepare_or_error(
      "SELECT term, term_key, aliases FROM clinician_vocabulary WHERE clinician_id=1 AND kind=?1 AND language=?2"));
  stmt.bind(1, kSpeechKind).bind(2, kSpeechLanguage);
  while (TRY(stmt.next_row())) {
    for (const auto& form : TRY(stored_forms(stmt))) {
      // Both sides are compared by identity key, across terms and aliases alike: a candidate whose
      // alias has the key of a saved term counts as already saved.
      if (keys.contains(dv::identity_key(form))) return true;
    }
  }
  return false;
}

Result<bool> has_capacity(Connection& tx, std::string_view state) {
  TRY_VOID(require_workspace_language(tx));
  auto stmt = TRY(tx.prepare_or_error(
      "SELECT count(*) FROM clinician_vocabulary WHERE clinician_id=1 AND kind=?1 AND state=?2 AND language=?3"));
  stmt.bind(1, kSpeechKind).bind(2, state).bind(3, kSpeechLanguage);
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  // The comparison is strict because one row is about to be added: 255 rows leave room for the
  // 256th, and 256 leave none.
  return TRY(row::integer(stmt, 0)) < kMaxEntriesPerState;
}

Result<dv::VocabularyEntry> insert_suggestion(Connection& tx, const dv::ValidatedVocabularyTerm& term) {
  TRY_VOID(require_workspace_language(tx));
  dv::VocabularyEntry entry;
  entry.id = random_uuid_v4();
  entry.term = term.term;
  entry.aliases = term.aliases;
  entry.source = dv::VocabularySource::Suggested;
  entry.approved = false;
  // Must agree with the literal 1 in the INSERT below, because the returned entry is built here
  // and not read back.
  entry.revision = 1;
  entry.updated_at = now_rfc3339();
  auto stmt = TRY(tx.prepare_or_error(
      "INSERT INTO "
      "clinician_vocabulary(id,clinician_id,term,term_key,aliases,source,kind,state,revision,updated_at,language) "
      "VALUES(?1,1,?2,?3,?4,?5,?6,?7,1,?8,?9)"));
  // Aliases are stored as JSON array text, the form parse_stored_aliases reads; an empty list
  // becomes "[]", not NULL.
  stmt.bind(1, entry.id).bind(2, term.term).bind(3, term.key).bind(4, nlohmann::json(term.aliases).dump());
  stmt.bind(5, dv::as_str(dv::VocabularySource::Suggested)).bind(6, kSpeechKind);
  stmt.bind(7, dv::as_str(dv::VocabularyState::Pending)).bind(8, entry.updated_at).bind(9, kSpeechLanguage);
  TRY_VOID(stmt.run());
  TRY_VOID(tx.exec_or_error("UPDATE workspace_settings SET vocabulary_revision=vocabulary_revision+1 WHERE id=1"));
  return entry;
}

}  // namespace

Result<std::optional<dv::VocabularyEntry>> propose(Connection& tx, const dv::VocabularyTermInput& input) {
  TRY_VOID(require_profile(tx));
  const auto valid = input.validate();
  if (!valid) return std::optional<dv::VocabularyEntry>{};
  if (TRY(contains_forms(tx, *valid))) return std::optional<dv::VocabularyEntry>{};
  // Both lists need room, so a full approved list also stops new suggestions even when few are
  // pending.
  if (!TRY(has_capacity(tx, "pending")) || !TRY(has_capacity(tx, "approved")))
    return std::optional<dv::VocabularyEntry>{};
  return std::optional<dv::VocabularyEntry>{TRY(insert_suggestion(tx, *valid))};
}

}  // namespace talvorin::vault::vocabulary
