/*
 * Turns habits seen in finalised, reviewed visits into writing rules for single note sections, and
 * supplies the accepted rules to note generation. Recent visits are reduced to a recurring rule,
 * which is stored as a pending offer; a decision makes it accepted or dismissed, and only accepted
 * rows reach a draft. A draft carries a receipt that is checked against the current rows before it
 * may count as valid. The settings row with id 1 is shared by all of this: its revision guards
 * edits, its revocation revision invalidates receipts, and its collection epoch decides which
 * reviews still count. User edits run through one audited transaction helper and must name the
 * revision they were based on.
 */
#include "vault/notes/learning.hpp"

#include <cstdio>
#include <map>
#include <algorithm>
#include <optional>

#include "core/base/try.hpp"
#include "domain/audit/audit.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/learning/learning_inputs.hpp"
#include "domain/notes/learning/style.hpp"
#include "domain/unicode_text.hpp"
#include "domain/uuid.hpp"
#include "vault/audited_write.hpp"
#include "vault/digest.hpp"
#include "vault/workspace/note_formats.hpp"
#include "vault/row/row_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/vocabulary/vocabulary.hpp"

namespace talvorin::vault::notes::learning {
namespace {

namespace dl = domain::notes::learning;
namespace nf = domain::notes;
using domain::audit::AuditHead;

// refresh_offers tries the traits in this order for each section, so when room runs short the
// earlier trait gets the last place. A trait left out of this list is never offered there.
constexpr dl::LearningTrait kTraits[] = {dl::LearningTrait::Presentation, dl::LearningTrait::SentenceLength,
                                         dl::LearningTrait::ActionOwner};

// Used where a statement that must yield a row yields none, or where a transaction cannot begin or
// commit.
WorkspaceError generic() { return WorkspaceError::from_database_failure(); }
WorkspaceError preference_changed() {
  return WorkspaceError::conflict("This writing preference changed. Refresh it before continuing.");
}
// Covers two cases in decide_learning_preference: the offer is no longer pending, or the visits no
// longer produce its rule.
WorkspaceError support_lost() {
  return WorkspaceError::conflict("This suggestion no longer has enough recent support. Refresh learning settings.");
}

// An unknown rule text is an error, not a row to skip, so a single one makes read_view fail as a
// whole.
Result<dl::LearningRule> rule_value(std::string_view stored) {
  const auto rule = dl::parse_rule(stored);
  if (!rule) return std::unexpected(stored_error());
  return *rule;
}

// Accepts a date only when it has ten characters and names a real calendar day. "2024-02-30"
// yields three numbers but fails the ok() check, so it gives nullopt.
std::optional<std::chrono::year_month_day> parse_date(const std::string& text) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  char tail = 0;
  // The trailing %c catches leftovers: in "2024-1-005" the day takes "00" and the last "5" lands
  // in tail, so sscanf returns 4, not 3, and the text is refused.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!date.ok()) return std::nullopt;
  return date;
}

// A built-in format, else a stored one; any failure leaves the format unavailable.
std::optional<nf::NoteFormat> resolve_format(Connection& connection, std::string_view id) {
  auto format = workspace::note_formats::read(connection, id);
  if (!format) return std::nullopt;
  return std::move(*format);
}

// Support is worked out from the visits on each call and not stored, so archiving a client or
// finalising another note can change the answer for an offer that already exists.
Result<dl::RecurringRule> recurrence(Connection& connection, std::string_view format_id, std::string_view section_key,
                                     dl::LearningTrait trait) {
  return dl::recurring_rule(trait, TRY(visits(connection, format_id, section_key, trait)));
}

// The section_hash is the section's hash when the row was last offered, added or reconfirmed; a
// different hash today means the section has changed since. The revision rises with each update,
// and callers send it back as the expected one.
struct PreferenceRow {
  std::string id;
  std::string format_id;
  std::string section_key;
  std::string section_hash;
  std::string rule;
  std::string state;
  std::int64_t revision = 0;
};

Result<std::vector<PreferenceRow>> read_preferences(Connection& connection) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT id, format_id, section_key, section_hash, rule, state, revision FROM learning_preferences "
      "WHERE state != 'dismissed' ORDER BY format_id, section_key, id LIMIT 129"));
  std::vector<PreferenceRow> rows;
  while (TRY(stmt.next_row())) {
    // The check comes before the push, so exactly kMaxPreferences rows are fine, while a further
    // fetched row fails the read instead of returning a shortened list.
    if (rows.size() == kMaxPreferences) return std::unexpected(stored_error());
    rows.push_back({TRY(row::text(stmt, 0)), TRY(row::text(stmt, 1)), TRY(row::text(stmt, 2)), TRY(row::text(stmt, 3)),
                    TRY(row::text(stmt, 4)), TRY(row::text(stmt, 5)), TRY(row::integer(stmt, 6))});
  }
  return rows;
}

Result<std::uint32_t> style_examples_count(Connection& connection) {
  // The chunk table may be absent, and preparing the count against a missing table would fail.
  // Looking in sqlite_master first turns that case into a count of zero.
  bool has_chunks = false;
  if (auto exists = connection.prepare(
          "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='knowledge_chunks')")) {
    if (exists->step() == SQLITE_ROW) has_chunks = exists->integer(0) != 0;
  }
  if (!has_chunks) return 0u;
  // A chunk counts only if it belongs to the session's current note version and that same version
  // was reviewed in the current collection epoch. DISTINCT keeps a chunk from counting twice if a
  // join matches more than one row.
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT COUNT(DISTINCT k.id) FROM knowledge_chunks k "
      "JOIN sessions s ON s.id=k.session_id AND s.note_version=k.note_version "
      "JOIN clients c ON c.id=s.client_id "
      "JOIN learning_reviews r ON r.session_id=s.id AND r.version=s.note_version "
      "JOIN learning_settings l ON l.id=1 AND l.collection_epoch=r.collection_epoch "
      "WHERE k.kind='note_section' AND k.finalised=1 AND k.vector IS NOT NULL AND s.note_finalised_at IS NOT NULL "
      "AND s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL"));
  if (!TRY(stmt.next_row())) return std::unexpected(generic());
  return static_cast<std::uint32_t>(TRY(row::integer(stmt, 0)));
}

// Dismisses the accepted rules of the same trait in the same section; `except` keeps one rule.
Status replace_conflicting(Connection& tx, std::string_view format_id, std::string_view section_key,
                           dl::LearningRule rule, bool keep_same_rule) {
  // The query narrows by format, section and state only; whether two rules share a trait is
  // decided in the loop, from each stored rule.
  std::string sql =
      "SELECT id, rule FROM learning_preferences WHERE format_id=?1 AND section_key=?2 AND state='accepted'";
  // The third parameter exists only when this clause is added, so the bind below must stay under
  // the same condition.
  if (keep_same_rule) sql += " AND rule!=?3";
  // The ids are collected first and the SELECT is closed at the end of the block, so the updates
  // do not change rows under an open cursor.
  std::vector<std::string> dismiss;
  {
    auto stmt = TRY(tx.prepare_or_error(sql));
    stmt.bind(1, format_id).bind(2, section_key);
    if (keep_same_rule) stmt.bind(3, dl::as_str(rule));
    while (TRY(stmt.next_row())) {
      const auto stored = TRY(rule_value(TRY(row::text(stmt, 1))));
      if (dl::trait_of(stored) == dl::trait_of(rule)) dismiss.push_back(TRY(row::text(stmt, 0)));
    }
  }
  for (const auto& id : dismiss) {
    // Raising the revision makes receipts and screens that hold the old one stop matching.
    auto stmt = TRY(tx.prepare_or_error(
        "UPDATE learning_preferences SET state='dismissed', revision=revision+1 WHERE id=?1 AND state='accepted'"));
    TRY_VOID(stmt.bind(1, id).run());
  }
  return {};
}

// The format and section a preference names, with the rule fitting it.
Result<nf::NoteFormat> fitting_format(Connection& tx, std::string_view format_id, std::string_view section_key,
                                      dl::LearningRule rule, std::string_view missing_section) {
  auto format = resolve_format(tx, format_id);
  if (!format) return std::unexpected(WorkspaceError::not_found("Format not found."));
  // Callers later dereference format.section(key) without a null check and rely on this test
  // having passed.
  if (!format->section(section_key)) return std::unexpected(WorkspaceError::validation(std::string(missing_section)));
  if (!dl::prompt::compatible(*format, section_key, rule)) {
    return std::unexpected(WorkspaceError::validation("Rule is not compatible with this section."));
  }
  return std::move(*format);
}

// Every preference write ends the same way: the view inside the transaction, then the event.
template <class Steps>
Result<dl::LearningView> preference_write(Vault& vault, Steps steps) {
  // A failing step or view returns before the event is appended, so a refused change adds no
  // event. The view is read after the steps and on the same connection, so it already shows the
  // change.
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead& head) -> Result<dl::LearningView> {
    TRY_VOID(steps(tx));
    auto view = TRY(read_view(tx));
    head = TRY(append_audit_event(tx, head, domain::audit::AuditEventKind::LearningSettingsChanged, std::nullopt));
    return view;
  });
}

// Moves a preference from one state to another. Id, revision and old state are all tested in the
// UPDATE itself, so check and write cannot drift apart.
Status update_state(Connection& tx, std::string_view id, std::int64_t revision, std::string_view state,
                    std::string_view from) {
  auto stmt =
      TRY(tx.prepare_or_error("UPDATE learning_preferences SET state=?3,revision=revision+1 WHERE id=?1 AND "
                              "revision=?2 AND state=?4"));
  TRY_VOID(stmt.bind(1, id).bind(2, revision).bind(3, state).bind(4, from).run());
  // Zero changed rows can mean an unknown id, a stale revision or another state, and all three
  // give the same conflict. With revision 3 expected and 4 stored, nothing matches; with 3 stored,
  // the row ends at 4.
  if (tx.changes() != 1) return std::unexpected(preference_changed());
  return {};
}

}  // namespace

WorkspaceError stored_error() { return WorkspaceError::vault("Saved learning preferences could not be read."); }

// The settings row must exist. If it is missing the read fails and does not fall back to defaults.
Result<dl::LearningSettings> read_settings(Connection& connection) {
  auto stmt = TRY(
      connection.prepare_or_error("SELECT learn_from_edits,use_learned,revision FROM learning_settings WHERE id=1"));
  if (!TRY(stmt.next_row())) return std::unexpected(generic());
  return dl::LearningSettings{TRY(row::integer(stmt, 0)) != 0, TRY(row::integer(stmt, 1)) != 0,
                              TRY(row::integer(stmt, 2))};
}

// First is the revocation revision, second the collection epoch. Both are plain integers, so
// swapping the columns would compile and compare the wrong counter.
Result<std::pair<std::int64_t, std::int64_t>> epochs(Connection& connection) {
  auto stmt =
      TRY(connection.prepare_or_error("SELECT revocation_revision,collection_epoch FROM learning_settings WHERE id=1"));
  if (!TRY(stmt.next_row())) return std::unexpected(generic());
  return std::pair{TRY(row::integer(stmt, 0)), TRY(row::integer(stmt, 1))};
}

// Only the kind and the trimmed guidance count, so a new title or outer spaces do not ask for
// reconfirmation. Prose guidance " Be brief " is hashed as "Prose:Be brief". Changing this text
// form would make the stored hashes of existing preferences mismatch.
std::string section_hash(const nf::SectionSpec& section) {
  const std::string_view kind = section.kind == nf::SectionKind::Prose ? "Prose" : "List";
  return vault::sha256_hex(std::string(kind) + ":" + std::string(domain::trim(section.guidance)));
}

// Hashes the whole serialised format, so a change in one section also invalidates receipts for
// drafts whose preferences concern another section.
Result<std::string> format_fingerprint(const nf::NoteFormat& format) {
  return vault::sha256_hex(nf::to_json(format).dump());
}

// Returns up to five visits, newest first, that can be compared for one trait of one section. Note
// version, review version and observation version must agree, so a note edited into a newer
// version drops out until that version is reviewed.
Result<std::vector<dl::ComparableVisit>> visits(Connection& connection, std::string_view format_id,
                                                std::string_view section_key, dl::LearningTrait trait) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT s.id, s.client_id, r.version, s.session_date, v.finalised_at, o.rule FROM learning_reviews r "
      "JOIN learning_observations o ON o.session_id=r.session_id AND o.version=r.version "
      "JOIN sessions s ON s.id=r.session_id AND s.note_version=r.version "
      "JOIN clients c ON c.id=s.client_id "
      "JOIN note_versions v ON v.session_id=r.session_id AND v.version=r.version "
      "JOIN learning_settings l ON l.id=1 AND l.collection_epoch=r.collection_epoch "
      "WHERE r.format_id=?1 AND o.section_key=?2 AND o.trait=?3 AND s.note_finalised_at IS NOT NULL "
      "AND s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL "
      "ORDER BY s.session_date DESC, v.finalised_at DESC, s.id DESC LIMIT 5"));
  stmt.bind(1, format_id).bind(2, section_key).bind(3, dl::as_str(trait));
  std::vector<dl::ComparableVisit> out;
  while (TRY(stmt.next_row())) {
    const auto session = domain::Uuid::parse(TRY(row::text(stmt, 0)));
    const auto client = domain::Uuid::parse(TRY(row::text(stmt, 1)));
    const auto version = TRY(row::unsigned32(stmt, 2));
    const auto date = parse_date(TRY(row::text(stmt, 3)));
    const auto finalised = parse_rfc3339_ms(TRY(row::text(stmt, 4)));
    // One unreadable value fails the call; skipping the visit would silently change the evidence
    // the recurring rule is drawn from.
    if (!session || !client || !date || !finalised) return std::unexpected(stored_error());
    dl::ComparableVisit visit;
    visit.session_id = session->to_string();
    visit.client_id = client->to_string();
    visit.version = version;
    visit.session_date = *date;
    visit.finalised_at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(*finalised));
    // A NULL rule is kept as a visit without a rule. It still takes one of the five places and is
    // passed on to recurring_rule.
    if (const auto rule = TRY(row::optional_text(stmt, 5))) visit.rule = TRY(rule_value(*rule));
    out.push_back(std::move(visit));
  }
  return out;
}

// With learning from edits switched off the list is empty, which is a normal result and not an
// error. Otherwise it holds the homework sections where naming the action owner fits.
Result<std::vector<std::string>> coverage_review_sections(Connection& connection, const nf::NoteFormat& format) {
  std::vector<std::string> keys;
  if (!TRY(read_settings(connection)).learn_from_edits) return keys;
  for (const auto* section : format.homework_sections()) {
    if (dl::prompt::compatible(format, section->key, dl::LearningRule::NameActionOwner)) keys.push_back(section->key);
  }
  return keys;
}

// Stores a pending offer for each recurring rule that fits its section and returns the ids of the
// new rows. It opens no transaction, so several offers are atomic only if the caller holds one.
Result<std::vector<std::string>> refresh_offers(Connection& connection, const nf::NoteFormat& format) {
  std::vector<std::string> made;
  std::int64_t allowance = 0;
  {
    // This counts dismissed rows too, unlike the limit in add_learning_preference, which counts
    // only pending and accepted ones.
    auto count = TRY(connection.prepare_or_error("SELECT COUNT(*) FROM learning_preferences"));
    if (!TRY(count.next_row())) return std::unexpected(generic());
    allowance = kMaxPreferences - TRY(row::integer(count, 0));
  }
  if (allowance <= 0) return made;
  for (const auto& section : format.sections) {
    const std::string hash = section_hash(section);
    for (const auto trait : kTraits) {
      const auto recurring = TRY(recurrence(connection, format.id, section.key, trait));
      if (!recurring.rule || !dl::prompt::compatible(format, section.key, *recurring.rule)) continue;
      // Tested only once a rule is ready to store. With room for two, the loop returns at the
      // first usable rule after the second insert.
      if (allowance == 0) return made;
      // RETURNING yields a row only for a real insert. A rule already stored for the section, even
      // as dismissed, gives no row and uses no allowance, so a dismissed suggestion is not offered
      // again.
      auto stmt = TRY(connection.prepare_or_error(
          "INSERT INTO learning_preferences(id, format_id, section_key, section_hash, rule, state) "
          "VALUES(?1, ?2, ?3, ?4, ?5, 'pending') ON CONFLICT DO NOTHING RETURNING id"));
      stmt.bind(1, random_uuid_v4()).bind(2, format.id).bind(3, section.key).bind(4, hash);
      stmt.bind(5, dl::as_str(*recurring.rule));
      if (TRY(stmt.next_row())) {
        made.push_back(TRY(row::text(stmt, 0)));
        --allowance;
      }
    }
  }
  return made;
}

// Builds the view from several queries, so it should run inside a transaction to see one
// consistent state; both learning_view and preference_write do so.
Result<dl::LearningView> read_view(Connection& connection) {
  dl::LearningView view;
  view.settings = TRY(read_settings(connection));
  // Each format is resolved once per view. A failed lookup is cached as well, as an empty
  // optional.
  std::map<std::string, std::optional<nf::NoteFormat>, std::less<>> formats;
  for (const auto& row : TRY(read_preferences(connection))) {
    const auto rule = TRY(rule_value(row.rule));
    const auto state = dl::parse_state(row.state);
    if (!state) return std::unexpected(stored_error());
    auto found = formats.find(row.format_id);
    if (found == formats.end()) found = formats.emplace(row.format_id, resolve_format(connection, row.format_id)).first;
    const auto& format = found->second;
    dl::LearningPreferenceView item;
    // These values suit a preference whose format or section is gone: raw ids serve as labels and
    // reconfirmation is required. They are replaced below as far as the format and section are
    // found.
    item.id = row.id;
    item.format_name = format ? format->name : row.format_id;
    item.scope_description = "Section in " + row.format_id;
    item.section_title = row.section_key;
    item.requires_reconfirmation = true;
    if (format) {
      if (const auto* section = format->section(row.section_key)) {
        item.section_title = section->title;
        item.requires_reconfirmation =
            section_hash(*section) != row.section_hash || !dl::prompt::compatible(*format, row.section_key, rule);
      }
    }
    const auto recurring = TRY(recurrence(connection, row.format_id, row.section_key, dl::trait_of(rule)));
    // The count belongs to the rule that recurs now. If the visits have moved to another rule of
    // the same trait, this row has zero support, however high that count is.
    item.supporting_sessions = recurring.rule == rule ? static_cast<std::uint32_t>(recurring.count) : 0;
    item.rule = rule;
    item.state = *state;
    item.revision = row.revision;
    if (*state == dl::PreferenceState::Pending) {
      // The offer is hidden, not deleted, so it can reappear once recent visits support it again.
      if (item.requires_reconfirmation || item.supporting_sessions == 0) continue;
      view.suggestions.push_back(std::move(item));
    } else {
      view.preferences.push_back(std::move(item));
    }
  }
  view.style_examples_count = TRY(style_examples_count(connection));
  const auto terminology = TRY(vocabulary::read_list(connection, vocabulary::Kind::NoteTerminology));
  view.terminology.terms = terminology.terms;
  view.terminology.suggestions = terminology.suggestions;
  view.terminology.revision = terminology.revision;
  view.style_examples_available = false;
  return view;
}

Result<GenerationPreferences> generation_preferences(Connection& connection, const nf::NoteFormat& format) {
  const auto settings = TRY(read_settings(connection));
  GenerationPreferences out;
  // The receipt is filled before the switch is tested, so a draft made without learned preferences
  // can still be checked for a changed format or a revocation.
  out.receipt.policy_version = kReceiptPolicyVersion;
  out.receipt.format_fingerprint = TRY(format_fingerprint(format));
  out.receipt.revocation_revision = TRY(epochs(connection)).first;
  if (!settings.use_learned) return out;
  {
    auto stmt = TRY(
        connection.prepare_or_error("SELECT id, section_key, section_hash, rule, revision FROM learning_preferences "
                                    "WHERE format_id=?1 AND state='accepted' ORDER BY section_key, id LIMIT 128"));
    stmt.bind(1, format.id);
    while (TRY(stmt.next_row())) {
      const auto rule = TRY(rule_value(TRY(row::text(stmt, 3))));
      const std::string key = TRY(row::text(stmt, 1));
      const auto* section = format.section(key);
      // A preference whose section has changed is skipped without an error and stays accepted.
      // read_view marks the same row for reconfirmation, which makes it usable again.
      if (!section || section_hash(*section) != TRY(row::text(stmt, 2))) continue;
      if (!dl::prompt::compatible(format, key, rule)) continue;
      out.preferences.push_back({TRY(row::text(stmt, 0)), TRY(row::integer(stmt, 4)), key, rule});
    }
  }
  out.terminology = TRY(vocabulary::read_note_terminology(connection)).terms;
  return out;
}

// Checks that all a draft applied still holds. The receipt's own values are compared first, then
// each applied preference and term is looked up at the exact revision used.
Status validate_receipt(Connection& connection, const dl::AppliedLearningReceipt& receipt,
                        const nf::NoteFormat& format) {
  const auto changed = [] {
    return std::unexpected(
        WorkspaceError::conflict("Writing preferences changed while this draft was being prepared. Try again."));
  };
  if (receipt.policy_version != kReceiptPolicyVersion) return changed();
  if (TRY(format_fingerprint(format)) != receipt.format_fingerprint) return changed();
  // The limits are inclusive: 96 preference tokens pass and 97 do not.
  if (receipt.preference_tokens > 96 || receipt.post_checked_terminology.size() > 256) return changed();
  // Receipts with style examples are refused, in line with read_view, which reports examples as
  // unavailable.
  if (receipt.example_tokens != 0 || !receipt.examples.empty()) return changed();
  // Catches a switch turned off and on again while the draft was prepared: a receipt with revision
  // 2 fails against 3 although learning is on.
  if (TRY(epochs(connection)).first != receipt.revocation_revision) return changed();
  // A draft that applied nothing learned passes even while the switch is off.
  const bool applied =
      !receipt.preferences.empty() || !receipt.terminology.empty() || !receipt.post_checked_terminology.empty();
  if (applied && !TRY(read_settings(connection)).use_learned) {
    return std::unexpected(WorkspaceError::conflict("Use what was learned is now switched off. Try this draft again."));
  }
  for (const auto& entry : receipt.preferences) {
    // The revision must match as well as the id, so a preference dismissed and later accepted
    // again does not validate an older draft.
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT format_id, section_key, section_hash FROM learning_preferences WHERE id=?1 AND revision=?2 AND "
        "state='accepted'"));
    stmt.bind(1, entry.id).bind(2, entry.revision);
    if (!TRY(stmt.next_row())) {
      return std::unexpected(
          WorkspaceError::conflict("An applied writing preference was removed. Try this draft again."));
    }
    if (TRY(row::text(stmt, 0)) != format.id) {
      return std::unexpected(WorkspaceError::conflict(
          "An applied writing preference belongs to a different format. Try this draft again."));
    }
    const auto* section = format.section(TRY(row::text(stmt, 1)));
    if (!section) {
      return std::unexpected(
          WorkspaceError::conflict("An applied writing preference's section was removed. Try this draft again."));
    }
    if (section_hash(*section) != TRY(row::text(stmt, 2))) {
      return std::unexpected(WorkspaceError::conflict("An applied writing preference changed. Try this draft again."));
    }
  }
  // A term may appear in both lists; remembering the entries already seen means each distinct one
  // is queried once.
  std::vector<dl::AppliedLearningEntry> checked;
  for (const auto* list : {&receipt.terminology, &receipt.post_checked_terminology}) {
    for (const auto& entry : *list) {
      if (std::ranges::find(checked, entry) != checked.end()) continue;
      checked.push_back(entry);
      auto stmt = TRY(connection.prepare_or_error(
          "SELECT EXISTS(SELECT 1 FROM clinician_vocabulary WHERE id=?1 AND revision=?2 AND clinician_id=1 AND "
          "kind='note_terminology' AND state='approved')"));
      stmt.bind(1, entry.id).bind(2, entry.revision);
      // SELECT EXISTS yields a row even when nothing matches, so no row is a database failure,
      // while a withdrawn or altered term shows as 0.
      if (!TRY(stmt.next_row())) return std::unexpected(generic());
      if (TRY(row::integer(stmt, 0)) == 0) {
        return std::unexpected(
            WorkspaceError::conflict("An applied terminology preference was removed. Try this draft again."));
      }
    }
  }
  return {};
}

Result<dl::LearningView> learning_view(Vault& vault) {
  return vault.with_connection([](Connection& db) -> Result<dl::LearningView> {
    // The view takes many SELECTs; one read transaction gives them the same snapshot. Each failure
    // after this point rolls back, so the connection is not left inside an open transaction.
    if (db.exec("BEGIN DEFERRED") != SQLITE_OK) return std::unexpected(generic());
    auto view = read_view(db);
    if (!view) {
      db.rollback_if_open();
      return view;
    }
    if (db.exec("COMMIT") != SQLITE_OK) {
      db.rollback_if_open();
      return std::unexpected(generic());
    }
    return view;
  });
}

Result<dl::LearningView> save_learning_settings(Vault& vault, const dl::SaveLearningSettingsInput& input) {
  return preference_write(vault, [&](Connection& tx) -> Status {
    const auto settings = TRY(read_settings(tx));
    // Compared before the UPDATE because an UPDATE that matches no row still succeeds in SQLite,
    // and the caller would not learn of the conflict.
    if (settings.revision != input.expected_revision) {
      return std::unexpected(WorkspaceError::conflict("Learning settings changed. Refresh them before saving."));
    }
    auto stmt =
        TRY(tx.prepare_or_error("UPDATE learning_settings SET learn_from_edits=?1,use_learned=?2,revision=revision+1,"
                                "revocation_revision=revocation_revision+?3 WHERE id=1 AND revision=?4"));
    // Only turning use_learned from on to off counts as a revocation and adds 1. Turning it on, or
    // changing learn_from_edits alone, adds 0 and leaves receipts valid.
    const bool revoked = settings.use_learned && !input.use_learned;
    stmt.bind(1, std::int64_t{input.learn_from_edits}).bind(2, std::int64_t{input.use_learned});
    return stmt.bind(3, std::int64_t{revoked}).bind(4, input.expected_revision).run();
  });
}

Result<dl::LearningView> forget_learning(Vault& vault, std::int64_t expected_revision) {
  return preference_write(vault, [&](Connection& tx) -> Status {
    if (TRY(read_settings(tx)).revision != expected_revision) {
      return std::unexpected(WorkspaceError::conflict("Learning settings changed. Refresh them before continuing."));
    }
    // The switches keep their values. The new epoch keeps reviews recorded under the old one from
    // counting again, and the new revocation revision fails drafts still being prepared.
    TRY_VOID(tx.exec_or_error(
        "DELETE FROM learning_preferences;DELETE FROM learning_reviews;DELETE FROM learning_coverage_reviews;"
        "UPDATE learning_settings SET revision=revision+1,revocation_revision=revocation_revision+1,"
        "collection_epoch=collection_epoch+1 WHERE id=1"));
    TRY_VOID(tx.exec_or_error("DELETE FROM clinician_vocabulary WHERE clinician_id=1 AND kind='note_terminology'"));
    // Terminology has its own revision, which moves here even if there were no terms to delete.
    return vocabulary::bump_revision(tx, vocabulary::Kind::NoteTerminology);
  });
}

Result<dl::LearningView> add_learning_preference(Vault& vault, const dl::AddLearningPreferenceInput& input) {
  return preference_write(vault, [&](Connection& tx) -> Status {
    const auto format =
        TRY(fitting_format(tx, input.format_id, input.section_key, input.rule, "Section does not exist in format."));
    std::optional<std::string> existing;
    {
      auto stmt = TRY(tx.prepare_or_error(
          "SELECT state FROM learning_preferences WHERE format_id=?1 AND section_key=?2 AND rule=?3"));
      stmt.bind(1, input.format_id).bind(2, input.section_key).bind(3, dl::as_str(input.rule));
      if (TRY(stmt.next_row())) existing = TRY(row::text(stmt, 0));
    }
    // Runs before the count so that a replaced rule frees its place: at the limit, swapping one
    // accepted rule for another of the same trait still works.
    TRY_VOID(replace_conflicting(tx, input.format_id, input.section_key, input.rule, true));
    {
      auto count = TRY(tx.prepare_or_error("SELECT COUNT(*) FROM learning_preferences WHERE state != 'dismissed'"));
      if (!TRY(count.next_row())) return std::unexpected(generic());
      // A pending or accepted row for this rule is already in the count, so accepting it needs no
      // extra place; a new or dismissed one does.
      if ((!existing || *existing == "dismissed") && TRY(row::integer(count, 0)) >= kMaxPreferences) {
        return std::unexpected(WorkspaceError::validation("Remove a writing preference before adding another."));
      }
    }
    // A new row starts at revision 1. An existing one keeps its id, takes the section's current
    // hash and gains a revision, and the fresh UUID goes unused.
    auto stmt = TRY(tx.prepare_or_error(
        "INSERT INTO learning_preferences(id, format_id, section_key, section_hash, rule, state, revision) "
        "VALUES(?1, ?2, ?3, ?4, ?5, 'accepted', 1) ON CONFLICT(format_id, section_key, rule) "
        "DO UPDATE SET state='accepted', section_hash=?4, revision=revision+1 RETURNING id"));
    stmt.bind(1, random_uuid_v4()).bind(2, input.format_id).bind(3, input.section_key);
    stmt.bind(4, section_hash(*format.section(input.section_key))).bind(5, dl::as_str(input.rule));
    if (!TRY(stmt.next_row())) return std::unexpected(generic());
    return {};
  });
}

Result<dl::LearningView> decide_learning_preference(Vault& vault, const dl::DecideLearningPreferenceInput& input) {
  const std::string id = TRY(domain::validate_uuid_id(input.id, "Preference ID"));
  return preference_write(vault, [&](Connection& tx) -> Status {
    // Dismissing needs neither current support nor an existing format, so an outdated offer can
    // still be cleared.
    if (input.decision == dl::LearningDecision::Dismiss) {
      return update_state(tx, id, input.expected_revision, "dismissed", "pending");
    }
    std::string format_id;
    std::string section_key;
    dl::LearningRule rule{};
    {
      // The lookup leaves the revision out, so an offer that is gone is reported as lost support
      // and not as a changed preference.
      auto offer = TRY(tx.prepare_or_error(
          "SELECT format_id, section_key, rule FROM learning_preferences WHERE id=?1 AND state='pending'"));
      offer.bind(1, id);
      if (!TRY(offer.next_row())) return std::unexpected(support_lost());
      format_id = TRY(row::text(offer, 0));
      section_key = TRY(row::text(offer, 1));
      rule = TRY(rule_value(TRY(row::text(offer, 2))));
    }
    // The offer may have been stored long before this decision, so its support is worked out again
    // before it is accepted.
    if (TRY(recurrence(tx, format_id, section_key, dl::trait_of(rule))).rule != rule) {
      return std::unexpected(support_lost());
    }
    {
      auto again = TRY(tx.prepare_or_error(
          "SELECT format_id, section_key, rule FROM learning_preferences WHERE id=?1 AND revision=?2 AND "
          "state='pending'"));
      again.bind(1, id).bind(2, input.expected_revision);
      if (!TRY(again.next_row())) return std::unexpected(preference_changed());
    }
    // The row being accepted is still pending and so is not touched here; its revision stays the
    // expected one for the final update.
    TRY_VOID(replace_conflicting(tx, format_id, section_key, rule, false));
    return update_state(tx, id, input.expected_revision, "accepted", "pending");
  });
}

// The row is kept as dismissed, which also stops refresh_offers from suggesting the same rule for
// that section again.
Result<dl::LearningView> remove_learning_preference(Vault& vault, const dl::LearningPreferenceInput& input) {
  const std::string id = TRY(domain::validate_uuid_id(input.id, "Preference ID"));
  return preference_write(vault, [&](Connection& tx) -> Status {
    return update_state(tx, id, input.expected_revision, "dismissed", "accepted");
  });
}

// Accepts a changed section for an existing preference by storing its current hash. The rule must
// still fit the section, or the request is refused.
Result<dl::LearningView> reconfirm_learning_preference(Vault& vault, const dl::LearningPreferenceInput& input) {
  if (!domain::Uuid::parse(input.id)) return std::unexpected(WorkspaceError::validation("Invalid preference ID."));
  return preference_write(vault, [&](Connection& tx) -> Status {
    std::string format_id;
    std::string section_key;
    std::string rule_text;
    {
      auto stmt = TRY(tx.prepare_or_error(
          "SELECT format_id, section_key, rule, revision FROM learning_preferences WHERE id=?1 AND state='accepted'"));
      stmt.bind(1, input.id);
      if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::not_found("Accepted preference not found."));
      if (TRY(row::integer(stmt, 3)) != input.expected_revision) return std::unexpected(preference_changed());
      format_id = TRY(row::text(stmt, 0));
      section_key = TRY(row::text(stmt, 1));
      rule_text = TRY(row::text(stmt, 2));
    }
    const auto rule = TRY(rule_value(rule_text));
    const auto format = TRY(fitting_format(tx, format_id, section_key, rule, "Section no longer exists in format."));
    // The revision was compared above in the same transaction, so the id is enough here. The state
    // stays accepted, and the raised revision invalidates receipts that used the old one.
    auto stmt =
        TRY(tx.prepare_or_error("UPDATE learning_preferences SET section_hash=?1, revision=revision+1 WHERE id=?2"));
    return stmt.bind(1, section_hash(*format.section(section_key))).bind(2, input.id).run();
  });
}

}  // namespace talvorin::vault::notes::learning
