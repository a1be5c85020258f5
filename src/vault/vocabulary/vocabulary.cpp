/*
 * Stores the clinician's speech terms and note-wording rules in one table, told apart by kind, and
 * reads them back through read_row, which applies the same validation as new input. The writers
 * that take a Vault run an audited transaction in which they make their checks, write the row and
 * then bump the kind's revision. The propose functions instead work on the caller's connection.
 * Approving, deleting or adding a note rule also appends an audit event and replaces the audit
 * head.
 */
#include "vault/vocabulary/vocabulary.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/audit/audit.hpp"
#include "domain/uuid.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "domain/vocabulary/vocabulary_keys.hpp"
#include "domain/errors/vocabulary_error.hpp"
#include "vault/audited_write.hpp"
#include "vault/digest.hpp"
#include "vault/row/row_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/vocabulary/vocabulary_propose.hpp"
#include "vault/vocabulary/vocabulary_rows.hpp"

namespace talvorin::vault::vocabulary {
namespace {

namespace dv = domain::vocabulary;
using domain::VocabularyError;

// Applied to terms and to suggestions separately; a 257th row in either fails the whole read
// rather than shortening the list.
constexpr std::size_t kListLimit = 256;
// read_row reads these columns by position, so the two must change together. The text ends inside
// its WHERE clause, ready for callers to append further AND conditions.
constexpr std::string_view kEntrySelect =
    "SELECT id,term,term_key,aliases,source,state,kind,language,revision,updated_at\n"
    "    FROM clinician_vocabulary WHERE clinician_id=1";

// Column names cannot be bound as parameters, so callers concatenate this into SQL; it yields
// nothing but these two literals.
std::string_view counter_column(Kind kind) {
  return kind == Kind::Speech ? "vocabulary_revision" : "note_terminology_revision";
}

WorkspaceError entry_gone() { return WorkspaceError::not_found("This vocabulary entry may have been deleted."); }
WorkspaceError approved_full() {
  return WorkspaceError::validation("Remove an approved vocabulary term before adding another.");
}

// Columns of kEntrySelect: id, term, term_key, aliases, source, state, kind, language,
// revision, updated_at. Any rule the row breaks makes it unreadable.
Result<ScopedEntry> read_row(const Statement& stmt) {
  const auto id = TRY(row::text(stmt, 0));
  const auto term = TRY(row::text(stmt, 1));
  const auto key = TRY(row::text(stmt, 2));
  const auto aliases = TRY(parse_stored_aliases(TRY(row::text(stmt, 3))));
  const auto source_text = TRY(row::text(stmt, 4));
  const auto state_text = TRY(row::text(stmt, 5));
  const auto kind_text = TRY(row::text(stmt, 6));
  const auto language_text = TRY(row::text(stmt, 7));
  const auto revision = TRY(row::integer(stmt, 8));
  const auto updated_at = TRY(row::text(stmt, 9));

  // The validator's result is compared with the stored text further down, so a row that validation
  // would alter counts as unreadable instead of being silently corrected.
  const auto valid = dv::VocabularyTermInput{term, aliases}.validate();
  if (!valid) return std::unexpected(unreadable_entry());
  const auto source = dv::parse_stored_source(source_text);
  if (!source) return std::unexpected(unreadable_entry());
  Kind kind = Kind::Speech;
  if (kind_text == "note_terminology") {
    kind = Kind::NoteTerminology;
  } else if (kind_text != kSpeechKind) {
    return std::unexpected(unreadable_entry());
  }
  const auto state = dv::parse_stored_state(state_text);
  if (!state) return std::unexpected(unreadable_entry());
  std::string expected_key = valid->key;
  if (kind == Kind::NoteTerminology) {
    // A note rule is a pair: term is the preferred wording and the single alias the word it
    // replaces. Its key is the pair's hash, not the validator's key.
    if (valid->aliases.size() != 1) return std::unexpected(unreadable_entry());
    expected_key = note_pair_key(valid->term, valid->aliases.front());
  }
  // Manual entries are inserted already approved, and revisions start at 1, so a manual pending
  // row or a revision of 0 cannot come from the writers here.
  if (valid->term != term || valid->aliases != aliases || key != expected_key || !domain::Uuid::parse(id) ||
      (*source == dv::VocabularySource::Manual && *state == dv::VocabularyState::Pending) || revision < 1) {
    return std::unexpected(unreadable_entry());
  }
  ScopedEntry out;
  out.entry.language = TRY(dv::builtin::parse_stored_speech_language(language_text));
  out.entry.id = id;
  out.entry.term = term;
  out.entry.aliases = aliases;
  out.entry.source = *source;
  out.entry.approved = *state == dv::VocabularyState::Approved;
  out.entry.revision = revision;
  out.entry.updated_at = updated_at;
  out.kind = kind;
  // approved is false for pending and dismissed rows alike, so the full state is kept beside the
  // entry for callers that must tell them apart.
  out.state = *state;
  return out;
}

Result<dv::ValidatedVocabularyTerm> rule_term(std::string_view preferred, std::string_view replaced) {
  // The outer parentheses keep the TRY macro from splitting its argument at the comma inside the
  // braces.
  auto valid = TRY((dv::VocabularyTermInput{std::string(preferred), {std::string(replaced)}}.validate()));
  valid.key = note_pair_key(valid.term, valid.aliases.front());
  return valid;
}

// Equal when ASCII letters are compared without case; other bytes exactly.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns a view into text, which must outlive it; "  bp " gives first 2 and last 3, hence "bp",
// and blank text gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

// Returns the head that follows the new event; the caller must assign it to the transaction's head
// reference.
Result<domain::audit::AuditHead> audit_rule_change(Connection& tx, const domain::audit::AuditHead& head) {
  return append_audit_event(tx, head, domain::audit::AuditEventKind::LearningSettingsChanged, std::nullopt);
}

}  // namespace

std::string_view as_str(Kind kind) { return kind == Kind::Speech ? kSpeechKind : "note_terminology"; }

// Hashes the two identity keys as a JSON array so that their boundary counts: ["ab","c"] and
// ["a","bc"] give different text, where plain joining would give abc for both. Order counts as
// well, so swapping two different keys yields another hash.
std::string note_pair_key(std::string_view preferred, std::string_view replaced) {
  const nlohmann::json pair = nlohmann::json::array({dv::identity_key(preferred), dv::identity_key(replaced)});
  return vault::sha256_hex(pair.dump());
}

// Speech entries need no support. A note rule needs three distinct sessions whose current note
// version was reviewed with this pair in the current collection epoch, is finalised, and has
// neither session nor client deleted or archived. Five observations from two sessions count as 2
// and fall short; a new epoch discounts earlier reviews at once.
Result<bool> ScopedEntry::has_required_support(Connection& connection) const {
  if (kind == Kind::Speech) return true;
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT COUNT(DISTINCT s.id)>=3 FROM learning_term_observations o\n"
      "    JOIN learning_reviews r ON r.session_id=o.session_id AND r.version=o.version\n"
      "    JOIN sessions s ON s.id=r.session_id AND s.note_version=r.version JOIN clients c ON c.id=s.client_id\n"
      "    JOIN learning_settings l ON l.id=1 AND l.collection_epoch=r.collection_epoch\n"
      "    WHERE s.note_finalised_at IS NOT NULL AND s.deleted_at IS NULL AND s.archived_at IS NULL\n"
      "    AND c.deleted_at IS NULL AND c.archived_at IS NULL AND o.pair_key=?1"));
  // front() relies on read_row, which refuses a note row without exactly one alias.
  stmt.bind(1, note_pair_key(entry.term, entry.aliases.front()));
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return TRY(row::integer(stmt, 0)) != 0;
}

Status workspace_language(Connection& connection) { return require_workspace_language(connection); }

// Also serves as a check that the settings row exists and is not deleted: propose and
// create_vocabulary_term call it and discard the number.
Result<std::int64_t> vocabulary_revision(Connection& connection, Kind kind) {
  auto stmt = TRY(connection.prepare_or_error("SELECT " + std::string(counter_column(kind)) +
                                              " FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
  if (!TRY(stmt.next_row())) return domain::fail(VocabularyError::ProfileUnavailable);
  const auto revision = TRY(row::integer(stmt, 0));
  if (revision < 0) return std::unexpected(WorkspaceError::from_database_failure());
  return revision;
}

// Belongs in the same transaction as the row change, so that both are kept or undone together.
Status bump_revision(Connection& connection, Kind kind) {
  const std::string column(counter_column(kind));
  return connection.exec_or_error("UPDATE workspace_settings SET " + column + "=" + column + "+1 WHERE id=1");
}

// Approved and pending entries are counted apart, and dismissed ones count toward neither. The
// comparison is strict: a count one below kMaxEntriesPerState leaves room for one more row.
Result<bool> has_capacity(Connection& connection, Kind kind, bool approved) {
  TRY_VOID(workspace_language(connection));
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT count(*) FROM clinician_vocabulary WHERE clinician_id=1 AND kind=?1 AND state=?2 AND language=?3"));
  stmt.bind(1, as_str(kind)).bind(2, approved ? "approved" : "pending").bind(3, kSpeechLanguage);
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return TRY(row::integer(stmt, 0)) < kMaxEntriesPerState;
}

Result<dv::VocabularyList> read_list(Connection& connection, Kind kind) {
  dv::VocabularyList list;
  list.revision = TRY(vocabulary_revision(connection, kind));
  TRY_VOID(workspace_language(connection));
  // The id breaks ties so the order is stable. For note rules term_key is a hash, so their order
  // is fixed but not alphabetical.
  auto stmt = TRY(connection.prepare_or_error(
      std::string(kEntrySelect) + " AND kind=?1 AND language=?2 AND state!='dismissed' ORDER BY term_key,id"));
  stmt.bind(1, as_str(kind)).bind(2, kSpeechLanguage);
  while (TRY(stmt.next_row())) {
    auto scoped = TRY(read_row(stmt));
    // A pending rule that has lost its support is hidden, not deleted, and shows again if support
    // returns. It is skipped before the limit test, so it does not count toward the 256.
    if (scoped.state == dv::VocabularyState::Pending && !TRY(scoped.has_required_support(connection))) continue;
    auto& target = scoped.entry.approved ? list.terms : list.suggestions;
    if (target.size() >= kListLimit) return domain::fail(VocabularyError::OverLimit);
    target.push_back(std::move(scoped.entry));
  }
  return list;
}

Result<dv::VocabularyList> read_note_terminology(Connection& connection) {
  return read_list(connection, Kind::NoteTerminology);
}

// Guards against stale edits: a caller that loaded revision 4 gets a conflict once the row is at
// 5. Absent and dismissed rows give the same not-found error, and with no filter on kind it serves
// speech terms and note rules alike.
Result<ScopedEntry> current_entry(Connection& connection, std::string_view id, std::int64_t expected_revision) {
  auto stmt = TRY(connection.prepare_or_error(std::string(kEntrySelect) + " AND id=?1 AND state!='dismissed'"));
  stmt.bind(1, id);
  if (!TRY(stmt.next_row())) return std::unexpected(entry_gone());
  auto scoped = TRY(read_row(stmt));
  if (scoped.entry.revision != expected_revision) {
    return std::unexpected(WorkspaceError::conflict("This vocabulary entry changed. Reload it and try again."));
  }
  return scoped;
}

Result<bool> contains_forms(Connection& connection, Kind kind, const dv::ValidatedVocabularyTerm& term) {
  TRY_VOID(workspace_language(connection));
  // The pair key settles a note rule in one lookup. State is not filtered, so a dismissed pair
  // still matches, which is what stops propose from suggesting it again.
  if (kind == Kind::NoteTerminology) {
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT EXISTS(SELECT 1 FROM clinician_vocabulary WHERE clinician_id=1 AND kind=?1 AND language=?2 AND "
        "term_key=?3)"));
    stmt.bind(1, as_str(kind)).bind(2, kSpeechLanguage).bind(3, term.key);
    if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    return TRY(row::integer(stmt, 0)) != 0;
  }
  // Speech entries collide on any form, term or alias, in either direction: a saved term with the
  // alias "blood pressure" blocks a new term "blood pressure". Aliases are stored as JSON text, so
  // the rows are read and compared here instead of in SQL.
  std::set<std::string> keys{dv::identity_key(term.term)};
  for (const auto& alias : term.aliases) keys.insert(dv::identity_key(alias));
  auto stmt = TRY(connection.prepare_or_error(std::string(kEntrySelect) + " AND kind=?1 AND language=?2"));
  stmt.bind(1, as_str(kind)).bind(2, kSpeechLanguage);
  while (TRY(stmt.next_row())) {
    const auto scoped = TRY(read_row(stmt));
    if (keys.contains(dv::identity_key(scoped.entry.term))) return true;
    for (const auto& alias : scoped.entry.aliases) {
      if (keys.contains(dv::identity_key(alias))) return true;
    }
  }
  return false;
}

// Checks neither duplicates nor capacity and leaves the revision counter alone; callers do that
// around it. For a note rule term.key must already hold the pair key, or read_row would later
// reject the row.
Result<dv::VocabularyEntry> insert_term(Connection& connection, const dv::ValidatedVocabularyTerm& term, Kind kind,
                                        bool suggested, bool approved) {
  TRY_VOID(workspace_language(connection));
  dv::VocabularyEntry entry;
  entry.id = random_uuid_v4();
  entry.term = term.term;
  entry.aliases = term.aliases;
  entry.source = suggested ? dv::VocabularySource::Suggested : dv::VocabularySource::Manual;
  entry.approved = approved;
  entry.revision = 1;
  entry.updated_at = now_rfc3339();
  auto stmt = TRY(connection.prepare_or_error(
      "INSERT INTO clinician_vocabulary(id,clinician_id,term,term_key,aliases,source,kind,state,revision,updated_at,"
      "language) VALUES(?1,1,?2,?3,?4,?5,?6,?7,1,?8,?9)"));
  stmt.bind(1, entry.id).bind(2, term.term).bind(3, term.key).bind(4, nlohmann::json(term.aliases).dump());
  stmt.bind(5, dv::as_str(entry.source)).bind(6, as_str(kind));
  stmt.bind(7, approved ? "approved" : "pending").bind(8, entry.updated_at).bind(9, kSpeechLanguage);
  TRY_VOID(stmt.run());
  return entry;
}

// Gives an empty optional, not an error, for invalid input, a known form or a full list, so the
// caller's own work can carry on. Errors are left for failures to read or write the workspace. No
// transaction is opened here.
Result<std::optional<dv::VocabularyEntry>> propose(Connection& connection, const dv::VocabularyTermInput& input,
                                                   Kind kind) {
  using None = std::optional<dv::VocabularyEntry>;
  TRY_VOID(vocabulary_revision(connection, kind));
  auto valid = input.validate();
  if (!valid) return None{};
  if (kind == Kind::NoteTerminology) {
    if (valid->aliases.size() != 1) return None{};
    valid->key = note_pair_key(valid->term, valid->aliases.front());
  }
  if (TRY(contains_forms(connection, kind, *valid))) return None{};
  // Room among approved entries is required too, so a suggestion is not stored when it could not
  // be approved at that moment.
  if (!TRY(has_capacity(connection, kind, false)) || !TRY(has_capacity(connection, kind, true))) return None{};
  auto entry = TRY(insert_term(connection, *valid, kind, true, false));
  TRY_VOID(bump_revision(connection, kind));
  // None names the optional type itself; this return carries the new entry.
  return None{std::move(entry)};
}

// The speech form kept for the transcript-correction save.
Result<std::optional<dv::VocabularyEntry>> propose(Connection& tx, const dv::VocabularyTermInput& input) {
  return propose(tx, input, Kind::Speech);
}

Result<dv::VocabularyList> list_vocabulary(Vault& vault) {
  return vault.with_connection([](Connection& db) { return read_list(db, Kind::Speech); });
}

Result<dv::VocabularyEntry> create_vocabulary_term(Vault& vault, const dv::VocabularyTermInput& input) {
  // Validated before the transaction is opened, so refused input costs no database work.
  const auto valid = TRY(input.validate());
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead&) -> Result<dv::VocabularyEntry> {
    TRY_VOID(vocabulary_revision(tx, Kind::Speech));
    if (TRY(contains_forms(tx, Kind::Speech, valid))) {
      return std::unexpected(WorkspaceError::conflict("This term is already saved. Review its entry."));
    }
    if (!TRY(has_capacity(tx, Kind::Speech, true))) return std::unexpected(approved_full());
    auto entry = TRY(insert_term(tx, valid, Kind::Speech, false, true));
    TRY_VOID(bump_revision(tx, Kind::Speech));
    return entry;
  });
}

Result<dv::VocabularyEntry> approve_vocabulary_term(Vault& vault, const dv::VocabularyEntryInput& input) {
  const auto valid = TRY(input.validate());
  return with_audited_transaction(
      vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Result<dv::VocabularyEntry> {
        auto scoped = TRY(current_entry(tx, valid.id, valid.expected_revision));
        if (scoped.state != dv::VocabularyState::Pending || scoped.entry.source == dv::VocabularySource::Manual) {
          return std::unexpected(WorkspaceError::conflict("This vocabulary entry is already approved."));
        }
        // Support is tested again because sessions may have been deleted, archived or revised
        // since the suggestion was listed.
        if (!TRY(scoped.has_required_support(tx))) {
          return std::unexpected(WorkspaceError::conflict(
              "This wording suggestion no longer has three current finalised notes. Refresh learning settings."));
        }
        if (!TRY(has_capacity(tx, scoped.kind, true))) return std::unexpected(approved_full());
        // The checked revision goes up by one in memory and is then written as is, so the returned
        // entry matches the row without reading it back.
        scoped.entry.revision += 1;
        scoped.entry.updated_at = now_rfc3339();
        scoped.entry.approved = true;
        auto stmt =
            TRY(tx.prepare_or_error("UPDATE clinician_vocabulary SET state='approved',revision=?1,updated_at=?2\n"
                                    "    WHERE clinician_id=1 AND id=?3"));
        TRY_VOID(stmt.bind(1, scoped.entry.revision).bind(2, scoped.entry.updated_at).bind(3, valid.id).run());
        TRY_VOID(bump_revision(tx, scoped.kind));
        if (scoped.kind == Kind::NoteTerminology) head = TRY(audit_rule_change(tx, head));
        return scoped.entry;
      });
}

// Speech terms are removed outright, so the same term can be created or proposed again. A note
// rule dismissed here drops out of current_entry and read_list, though add_note_terminology can
// still bring it back.
Status delete_vocabulary_term(Vault& vault, const dv::VocabularyEntryInput& input) {
  const auto valid = TRY(input.validate());
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Status {
    const auto scoped = TRY(current_entry(tx, valid.id, valid.expected_revision));
    if (scoped.kind == Kind::NoteTerminology) {
      // The row stays dismissed, so the same pair is never suggested again.
      auto stmt = TRY(
          tx.prepare_or_error("UPDATE clinician_vocabulary SET state='dismissed',revision=revision+1,updated_at=?1\n"
                              "    WHERE clinician_id=1 AND id=?2"));
      TRY_VOID(stmt.bind(1, now_rfc3339()).bind(2, valid.id).run());
    } else {
      auto stmt = TRY(tx.prepare_or_error("DELETE FROM clinician_vocabulary WHERE clinician_id=1 AND id=?1"));
      TRY_VOID(stmt.bind(1, valid.id).run());
    }
    TRY_VOID(bump_revision(tx, scoped.kind));
    if (scoped.kind == Kind::NoteTerminology) head = TRY(audit_rule_change(tx, head));
    return {};
  });
}

Result<std::vector<dv::builtin::ClinicalVocabularySuggestion>> suggest_clinical_vocabulary(
    Vault& vault, const dv::builtin::ClinicalVocabularyQuery& query) {
  return vault.with_connection([&](Connection& db) -> Result<std::vector<dv::builtin::ClinicalVocabularySuggestion>> {
    const auto list = TRY(read_list(db, Kind::Speech));
    const auto* builtin = TRY(dv::builtin::builtin_vocabulary(list.language));
    // Gathers the forms already listed, approved or pending, to pass beside the query; a term with
    // two aliases adds three.
    std::vector<std::string> forms;
    for (const auto* entries : {&list.terms, &list.suggestions}) {
      for (const auto& entry : *entries) {
        forms.push_back(entry.term);
        forms.insert(forms.end(), entry.aliases.begin(), entry.aliases.end());
      }
    }
    return builtin->suggest(query, forms);
  });
}

// Adds a rule, or revives the row already holding the same pair, whether pending or dismissed.
// Inputs are trimmed first, and a pair differing only in ASCII case, such as "Mg" and "mg", is
// refused.
Result<dv::VocabularyEntry> add_note_terminology(Vault& vault, std::string_view preferred, std::string_view replaced) {
  return with_audited_transaction(
      vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Result<dv::VocabularyEntry> {
        const std::string_view want = trim(preferred);
        const std::string_view instead = trim(replaced);
        if (want.empty() || instead.empty()) {
          return std::unexpected(WorkspaceError::validation("Enter both preferred and instead-of terms."));
        }
        if (ascii_case_equal(want, instead)) {
          return std::unexpected(
              WorkspaceError::validation("Preferred wording must differ from the word it replaces."));
        }
        const auto valid = TRY(rule_term(want, instead));
        TRY_VOID(workspace_language(tx));
        std::optional<std::string> existing;
        {
          auto stmt = TRY(tx.prepare_or_error(
              "SELECT id, state FROM clinician_vocabulary WHERE clinician_id=1 AND kind=?1 AND language=?2 AND "
              "term_key=?3"));
          stmt.bind(1, as_str(Kind::NoteTerminology)).bind(2, kSpeechLanguage).bind(3, valid.key);
          if (TRY(stmt.next_row())) {
            const auto state = dv::parse_stored_state(TRY(row::text(stmt, 1)));
            if (!state) return std::unexpected(unreadable_entry());
            if (*state == dv::VocabularyState::Approved) {
              return std::unexpected(WorkspaceError::conflict("This wording rule already exists."));
            }
            // Reached for a pending or dismissed row, whose id is reused so that the pair does not
            // gain a second row.
            existing = TRY(row::text(stmt, 0));
          }
        }
        // Needed for a revived row as well, because it joins the approved count only now.
        if (!TRY(has_capacity(tx, Kind::NoteTerminology, true))) return std::unexpected(approved_full());
        dv::VocabularyEntry rule;
        if (existing) {
          auto update = TRY(tx.prepare_or_error(
              "UPDATE clinician_vocabulary SET state='approved',source='manual',revision=revision+1,updated_at=?1\n"
              "    WHERE clinician_id=1 AND id=?2"));
          TRY_VOID(update.bind(1, now_rfc3339()).bind(2, *existing).run());
          // Read back because SQL computed the new revision and the row keeps its stored term and
          // alias rather than the text passed in. read_row also checks the result before it is
          // returned.
          auto again = TRY(tx.prepare_or_error(std::string(kEntrySelect) + " AND id=?1"));
          again.bind(1, *existing);
          if (!TRY(again.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
          rule = TRY(read_row(again)).entry;
        } else {
          rule = TRY(insert_term(tx, valid, Kind::NoteTerminology, false, true));
        }
        TRY_VOID(bump_revision(tx, Kind::NoteTerminology));
        head = TRY(audit_rule_change(tx, head));
        return rule;
      });
}

}  // namespace talvorin::vault::vocabulary
