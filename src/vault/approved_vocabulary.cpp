/*
 * Supplies the approved speech vocabulary, from the vault's cache when it holds one and otherwise
 * from the database. On a miss, read_speech_list checks the workspace revision and language, turns
 * each row into an entry through read_entry and sorts it into terms or suggestions; the list then
 * becomes the snapshot that is cached and returned. One unreadable row fails the whole call, and
 * nothing is cached then. A hit skips the tables, so clear_vocabulary_cache is what makes the next
 * call read them again.
 */
#include "vault/approved_vocabulary.hpp"

#include "base/try.hpp"
#include "domain/uuid.hpp"
#include "domain/vocabulary_error.hpp"
#include "domain/vocabulary_term.hpp"
#include "vault/row_read.hpp"
#include "vault/vault.hpp"
#include "vault/vocabulary_rows.hpp"

namespace talvorin::vault::vocabulary {
namespace dv = domain::vocabulary;
namespace {

// Applies to terms and suggestions separately: 256 of each fit, and the next one in either list is
// refused.
constexpr std::size_t kListLimit = 256;

// A missing or deleted settings row is reported as ProfileUnavailable, while a negative revision
// counts as a database failure.
Result<std::int64_t> speech_revision(Connection& db) {
  auto stmt =
      TRY(db.prepare_or_error("SELECT vocabulary_revision FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
  if (!TRY(stmt.next_row())) return domain::fail(domain::VocabularyError::ProfileUnavailable);
  const auto revision = TRY(row::integer(stmt, 0));
  if (revision < 0) return std::unexpected(WorkspaceError::from_database_failure());
  return revision;
}

// One speech row, re-validated exactly as it must have been stored.
// Columns: id, term, term_key, aliases, source, state, kind, language, revision, updated_at.
Result<std::pair<dv::VocabularyEntry, dv::VocabularyState>> read_entry(const Statement& stmt) {
  const auto id = TRY(row::text(stmt, 0));
  const auto term = TRY(row::text(stmt, 1));
  const auto key = TRY(row::text(stmt, 2));
  const auto aliases = TRY(parse_stored_aliases(TRY(row::text(stmt, 3))));
  const auto source_text = TRY(row::text(stmt, 4));
  const auto state_text = TRY(row::text(stmt, 5));
  const auto kind = TRY(row::text(stmt, 6));
  const auto language_text = TRY(row::text(stmt, 7));
  const auto revision = TRY(row::integer(stmt, 8));
  const auto updated_at = TRY(row::text(stmt, 9));

  // Validation also yields the normalised term, aliases and key. They are compared with the stored
  // ones below, so a row that validation would change is refused, not silently repaired.
  const auto valid = dv::VocabularyTermInput{term, aliases}.validate();
  if (!valid) return std::unexpected(unreadable_entry());
  const auto source = TRY(dv::parse_stored_source(source_text));
  if (kind != kSpeechKind && kind != "note_terminology") return std::unexpected(unreadable_entry());
  const auto state = TRY(dv::parse_stored_state(state_text));
  // A manual entry cannot be pending, and revisions start at 1.
  if (valid->term != term || valid->aliases != aliases || valid->key != key || !domain::Uuid::parse(id) ||
      (source == dv::VocabularySource::Manual && state == dv::VocabularyState::Pending) || revision < 1) {
    return std::unexpected(unreadable_entry());
  }
  dv::VocabularyEntry entry;
  entry.language = TRY(dv::builtin::parse_stored_speech_language(language_text));
  entry.id = id;
  entry.term = term;
  entry.aliases = aliases;
  entry.source = source;
  entry.approved = state == dv::VocabularyState::Approved;
  entry.revision = revision;
  entry.updated_at = updated_at;
  // The approved flag cannot tell the other states apart, so the state is returned beside the
  // entry.
  return std::pair{std::move(entry), state};
}

// The speech list: approved entries and pending suggestions, in key order.
Result<dv::VocabularyList> read_speech_list(Connection& db) {
  dv::VocabularyList list;
  list.revision = TRY(speech_revision(db));
  TRY_VOID(require_workspace_language(db));
  auto stmt = TRY(db.prepare_or_error(
      "SELECT id,term,term_key,aliases,source,state,kind,language,revision,updated_at\n"
      "    FROM clinician_vocabulary WHERE clinician_id=1 AND kind=?1 AND language=?2 AND state!='dismissed' "
      "ORDER BY term_key,id"));
  stmt.bind(1, kSpeechKind).bind(2, kSpeechLanguage);
  while (TRY(stmt.next_row())) {
    auto [entry, state] = TRY(read_entry(stmt));
    // Whatever is not approved goes to the suggestions; the query has already left out dismissed
    // rows.
    auto& target = state == dv::VocabularyState::Approved ? list.terms : list.suggestions;
    // Tested before the push, so an overfull list gives an error and not a shortened vocabulary.
    if (target.size() >= kListLimit) return domain::fail(domain::VocabularyError::OverLimit);
    target.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

Result<dv::ApprovedVocabulary> approved_vocabulary(Vault& vault) {
  return vault.with_connection([&](Connection& db) -> Result<dv::ApprovedVocabulary> {
    // The cache is taken after the connection lock, never the other way round.
    const auto& cache = vault.vocabulary_cache();
    if (auto cached = cache->get()) return *cached;
    // The inner TRY covers reading the rows, the outer one the conversion to a snapshot.
    auto snapshot = TRY(TRY(read_speech_list(db)).into_approved_snapshot());
    // Reached only after both steps succeed. The cache gets its own constant copy, separate from
    // the value returned.
    cache->set(std::make_shared<const dv::ApprovedVocabulary>(snapshot));
    return snapshot;
  });
}

// Does not ask for the connection, which keeps to the lock order above.
void clear_vocabulary_cache(Vault& vault) { vault.vocabulary_cache()->clear(); }

}  // namespace talvorin::vault::vocabulary
