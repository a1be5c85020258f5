/*
 * Records consent decisions as rows that no code here updates, and works out which decision
 * currently stands for each participant and scope of a session. Reading starts in context(), which
 * settles who takes part, and read_session() then keeps the row with the highest seq per
 * participant and scope. Writing checks the whole request against that reading before the first
 * insert, then adds one row per change and passes the audit head from each change to the next. The
 * functions at the end run the same steps through the vault's connection or an audited
 * transaction.
 */
#include "vault/consent/consent.hpp"

#include <algorithm>
#include <set>

#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_rules.hpp"
#include "domain/errors/consent_error.hpp"
#include "domain/errors/session_error.hpp"
#include "domain/text_checks.hpp"
#include "vault/audit/audit_store.hpp"
#include "vault/audited_write.hpp"
#include "vault/storage_upkeep.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::consent {
namespace {

// seq orders the decisions, and AUTOINCREMENT keeps a deleted row's number from being used again,
// so a higher seq is always a later insert. Deleting a session only clears session_id, which
// leaves the row available to the lookup by client; deleting the client removes it. The two
// indexes serve read_session() and client_voice_permission() in turn.
constexpr std::string_view kConsentTables = R"sql(
CREATE TABLE consent_records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 36),
  client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  participant TEXT NOT NULL CHECK (length(participant) <= 512),
  participant_key TEXT NOT NULL CHECK (length(participant_key) <= 256),
  scope TEXT NOT NULL,
  decision TEXT NOT NULL,
  at INTEGER NOT NULL CHECK (at >= 0)
);
CREATE INDEX consent_session_current ON consent_records(session_id, participant_key, scope, seq DESC);
CREATE INDEX consent_client_voice ON consent_records(client_id, participant_key, scope, seq DESC);
)sql";

// read_record() takes these by position, 0 to 7, so a change of order here has to be made there
// too.
constexpr std::string_view kRecordColumns = "seq,id,session_id,participant,participant_key,scope,decision,at";

// Only a missing consent keeps its own error; each other refusal reaches the caller as invalid
// participants.
WorkspaceError from_refusal(dc::ConsentRefusal refusal) {
  return refusal == dc::ConsentRefusal::Missing ? consent_missing() : invalid_participants();
}

bool parses_as_uuid(std::string_view text) { return domain::validate_uuid_id(text, "ID").has_value(); }

bool same_participant(const dc::ConsentParticipant& a, const dc::ConsentParticipant& b) { return a == b; }

namespace da = domain::audit;

// A withdrawn voice recognition takes the person's stored voice with it (VoiceWithdrawal).
Result<da::AuditHead> withdraw_voice(Connection& tx, const StoreHooks& hooks, const dc::ConsentParticipant& participant,
                                     std::int64_t at_ms, const da::AuditHead& head) {
  // A missing hook is an error and not a skipped step; otherwise the withdrawal would be recorded
  // while the stored voice stayed.
  const auto withdraw = hooks.get<VoiceWithdrawal>();
  if (!withdraw) return std::unexpected(missing_store_hook());
  return (*withdraw)(tx, participant, at_ms, head);
}

// Returns the head after this change's event, which the caller must pass to the next change. A
// failure after the insert leaves the row in the open transaction, so the caller has to roll back.
Result<da::AuditHead> insert_change(Connection& tx, const StoreHooks& hooks, const SessionContext& ctx,
                                    std::string_view session_id, const dc::ConsentChange& change, std::int64_t at_ms,
                                    da::AuditHead head) {
  // The row and its audit event share this id, which is what ties the two together.
  const std::string record_id = random_uuid_v4();
  auto insert = tx.prepare(
      "INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  if (!insert) return std::unexpected(storage_failure());
  // The text bind copies its bytes, so the temporary strings made here may end with the statement.
  // The participant is stored twice, as JSON and as a key: queries filter on the key, and
  // read_record() checks that both agree.
  insert->bind(1, record_id)
      .bind(2, ctx.client_id)
      .bind(3, session_id)
      .bind(4, change.participant.to_json().dump())
      .bind(5, change.participant.key())
      .bind(6, dc::as_stored(change.scope))
      .bind(7, dc::as_str(change.decision))
      .bind(8, at_ms);
  if (insert->step() != SQLITE_DONE) return std::unexpected(storage_failure());
  if (change.scope == dc::ConsentScope::VoiceRecognition && change.decision == dc::ConsentDecision::Withdrawn) {
    // The hook may have appended events of its own, so the event below has to follow the head it
    // returns and not the one passed in.
    head = TRY(withdraw_voice(tx, hooks, change.participant, at_ms, head));
  }
  const auto kind = change.decision == dc::ConsentDecision::Granted ? da::AuditEventKind::ConsentRecorded
                                                                    : da::AuditEventKind::ConsentWithdrawn;
  auto appended = audit::append(tx, head, da::AuditEvent{at_ms, domain::Uuid::parse(record_id), kind});
  if (!appended) return std::unexpected(audit::to_workspace_error(appended.error()));
  return *appended;
}

}  // namespace

// unreadable_session_id() is for text that does not parse as an id, session_unavailable() for an
// id that matches no live session.
WorkspaceError storage_failure() { return domain::to_workspace_error(domain::ConsentError::Storage); }
WorkspaceError consent_missing() { return domain::to_workspace_error(domain::ConsentError::Missing); }
WorkspaceError session_unavailable() { return domain::to_workspace_error(domain::SessionError::Unavailable); }
WorkspaceError notes_only_session() { return domain::to_workspace_error(domain::ConsentError::NotesOnlySession); }
WorkspaceError consent_changed() { return domain::to_workspace_error(domain::ConsentError::Changed); }
WorkspaceError invalid_participants() { return domain::to_workspace_error(domain::ConsentError::InvalidParticipants); }
WorkspaceError unreadable_session_id() { return domain::to_workspace_error(domain::SessionError::ChooseAvailable); }

// The CREATE statements have no IF NOT EXISTS, so this fails on a database that already holds the
// table.
Status initialize(Connection& connection) {
  if (connection.exec(kConsentTables) != SQLITE_OK) return std::unexpected(storage_failure());
  return {};
}

// Succeeds only for a live session of a live client whose capture mode involves audio. The
// therapist and the client are always listed, even when the session has no speaker rows.
Result<SessionContext> context(Connection& connection, std::string_view session_id) {
  SessionContext context;
  {
    // The capture mode becomes 1 for recorded or uploaded, 0 for notes and NULL for anything else.
    // NULL is reported below as a storage failure, so an unknown mode is never taken for either
    // kind.
    auto stmt = connection.prepare(
        "SELECT s.client_id, CASE WHEN s.capture_mode IN ('recorded', 'uploaded') THEN 1 "
        "WHEN s.capture_mode = 'notes' THEN 0 ELSE NULL END "
        "FROM sessions s JOIN clients c ON c.id = s.client_id "
        "WHERE s.id = ?1 AND s.deleted_at IS NULL AND c.deleted_at IS NULL");
    if (!stmt) return std::unexpected(storage_failure());
    stmt->bind(1, session_id);
    const int rc = stmt->step();
    // No row can mean an unknown session, a deleted one or a deleted client; the caller gets the
    // same answer for all three.
    if (rc == SQLITE_DONE) return std::unexpected(session_unavailable());
    if (rc != SQLITE_ROW || stmt->type(0) != SQLITE_TEXT) return std::unexpected(storage_failure());
    if (stmt->is_null(1)) return std::unexpected(storage_failure());
    if (stmt->integer(1) == 0) return std::unexpected(notes_only_session());
    auto client_id = domain::validate_uuid_id(stmt->text(0), "Client ID");
    if (!client_id || *client_id == domain::kNilUuid) return std::unexpected(storage_failure());
    context.client_id = *client_id;
  }
  context.participants.push_back(dc::ConsentParticipant::therapist());
  context.participants.push_back(dc::ConsentParticipant::client(context.client_id));
  auto stmt = connection.prepare(
      "SELECT speaker_id FROM session_speakers WHERE session_id=?1 AND role='Other' AND deleted_at IS NULL "
      "ORDER BY speaker_id LIMIT ?2");
  if (!stmt) return std::unexpected(storage_failure());
  // The limit bounds the guests read, not the total. With 22 guests the list has 24 entries and
  // passes; with 23 it has 25 and is refused after the loop; with 100, reading stops at 24 guests,
  // and the resulting 26 entries are refused as well.
  stmt->bind(1, session_id).bind(2, static_cast<std::int64_t>(kMaxParticipants));
  while (true) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage_failure());
    auto guest = dc::ConsentParticipant::guest(stmt->text(0));
    if (auto valid = guest.validate(); !valid) return std::unexpected(from_refusal(valid.error()));
    const bool repeated = std::any_of(context.participants.begin(), context.participants.end(),
                                      [&](const auto& p) { return same_participant(p, guest); });
    // A repeated speaker is treated as damaged data, because a decision could not be assigned to
    // one of two equal participants.
    if (repeated) return std::unexpected(storage_failure());
    context.participants.push_back(std::move(guest));
  }
  if (context.participants.size() > kMaxParticipants) return std::unexpected(invalid_participants());
  return context;
}

// Rebuilds a record from a row without relying on the table's constraints: types, ids, JSON and
// the key are checked again. The statement must be standing on a row selected with kRecordColumns.
Result<dc::ConsentRecord> read_record(const Statement& row) {
  const auto storage = [] { return std::unexpected(storage_failure()); };
  // SQLite converts on reading, so text in an integer column would silently become a number such
  // as 0. Checking the stored types first turns that into a failure. Only session_id may be NULL,
  // as it is once its session is deleted.
  if (row.type(0) != SQLITE_INTEGER || row.type(1) != SQLITE_TEXT || row.type(3) != SQLITE_TEXT ||
      row.type(4) != SQLITE_TEXT || row.type(5) != SQLITE_TEXT || row.type(6) != SQLITE_TEXT ||
      row.type(7) != SQLITE_INTEGER || (row.type(2) != SQLITE_TEXT && row.type(2) != SQLITE_NULL)) {
    return storage();
  }
  dc::ConsentRecord record;
  record.sequence = row.integer(0);
  if (record.sequence < 1) return storage();
  record.id = row.text(1);
  if (!parses_as_uuid(record.id)) return storage();
  if (!row.is_null(2)) {
    record.session_id = row.text(2);
    if (!parses_as_uuid(*record.session_id)) return storage();
  }
  const std::string participant_text = row.text(3);
  if (participant_text.size() > 512) return storage();
  // The parser throws on malformed text; catching it here keeps this function to returned errors
  // like its neighbours.
  try {
    auto parsed = nlohmann::json::parse(participant_text);
    auto participant = dc::ConsentParticipant::from_json(parsed);
    if (!participant) return storage();
    record.participant = std::move(*participant);
  } catch (const nlohmann::json::exception&) {
    return storage();
  }
  // Rows are selected by key but the decision is applied to the parsed participant. If the two
  // differed, one person's decision would count for another.
  if (row.text(4) != record.participant.key()) return storage();
  record.at_ms = row.integer(7);
  auto scope = dc::parse_stored_scope(row.text(5));
  auto decision = dc::parse_stored_decision(row.text(6));
  if (!scope || !decision) return std::unexpected(invalid_participants());
  record.scope = *scope;
  record.decision = *decision;
  if (auto valid = record.validate(); !valid) return std::unexpected(from_refusal(valid.error()));
  return record;
}

// Returns only the current decisions of the current participants. Rows of a speaker who has since
// left the session are not returned, though they still count towards the revision.
Result<dc::SessionConsent> read_session(Connection& connection, std::string_view session_id) {
  auto ctx = TRY(context(connection, session_id));
  dc::SessionConsent consent;
  consent.session_id = std::string(session_id);
  {
    // The revision is the session's highest seq, not a count: rows at 4 and 9 give 9, and no rows
    // give 0. Each insert for the session raises it, which lets validate_change_request() notice a
    // decision made in between.
    auto stmt = connection.prepare("SELECT COALESCE(MAX(seq),0) FROM consent_records WHERE session_id=?1");
    if (!stmt) return std::unexpected(storage_failure());
    stmt->bind(1, session_id);
    if (stmt->step() != SQLITE_ROW) return std::unexpected(storage_failure());
    consent.revision = static_cast<std::uint64_t>(stmt->integer(0));
  }
  std::string sql =
      "SELECT " + std::string(kRecordColumns) + " FROM consent_records c WHERE session_id=?1 AND participant_key IN (";
  // Parameter 1 is the session, so participants start at 2. Three participants give "?2,?3,?4" and
  // put the limit at ?5; the binding loop below must use the same offsets.
  for (std::size_t i = 0; i < ctx.participants.size(); ++i) {
    sql += (i == 0 ? "?" : ",?") + std::to_string(i + 2);
  }
  const int limit_index = static_cast<int>(ctx.participants.size()) + 2;
  // Drops a row when a newer one exists for the same session, participant and scope. A grant at
  // seq 5 followed by a withdrawal at seq 8 leaves only the withdrawal.
  sql +=
      ") AND NOT EXISTS (SELECT 1 FROM consent_records n WHERE n.session_id = c.session_id AND "
      "n.participant_key = c.participant_key AND n.scope = c.scope AND n.seq > c.seq) ORDER BY seq ASC LIMIT ?" +
      std::to_string(limit_index);
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(storage_failure());
  stmt->bind(1, session_id);
  for (std::size_t i = 0; i < ctx.participants.size(); ++i) {
    stmt->bind(static_cast<int>(i) + 2, ctx.participants[i].key());
  }
  // Asks for one row more than allowed, 73 for a maximum of 72, so that too many records show up
  // as an error and not as a list cut short.
  stmt->bind(limit_index, static_cast<std::int64_t>(kMaxChanges + 1));
  while (true) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage_failure());
    consent.records.push_back(TRY(read_record(*stmt)));
    if (consent.records.size() > kMaxChanges) return std::unexpected(storage_failure());
  }
  // Moved only now, since the placeholders, the bindings and the limit index above all depend on
  // this list.
  consent.participants = std::move(ctx.participants);
  return consent;
}

// Succeeds only when the session's current records satisfy the scope for its participants. The
// error tells a missing consent from an unusable session or a storage failure, and
// session_scope_allowed() relies on that difference.
Status require_scope(Connection& connection, std::string_view session_id, dc::ConsentScope scope) {
  auto consent = TRY(read_session(connection, session_id));
  if (auto valid = dc::validate_records(consent.records); !valid) return std::unexpected(from_refusal(valid.error()));
  if (auto granted = dc::require_consent(consent.records, consent.session_id, consent.participants, scope); !granted) {
    return std::unexpected(from_refusal(granted.error()));
  }
  return {};
}

// Writes nothing and returns the consent it compared with. An empty list is refused, and so is one
// of more than 72 changes, before the database is read.
Result<dc::SessionConsent> validate_change_request(Connection& connection, const dc::SetSessionConsentInput& request) {
  if (request.changes.empty() || request.changes.size() > kMaxChanges) return std::unexpected(invalid_participants());
  auto current = TRY(read_session(connection, request.session_id));
  // The request must name the revision its sender saw. If that was 9 and another decision has
  // since been stored at 12, the request is refused and does not override a decision the sender
  // never saw.
  if (current.revision != request.expected_revision) return std::unexpected(consent_changed());
  std::set<std::pair<std::string, dc::ConsentScope>> seen;
  for (const auto& change : request.changes) {
    if (auto valid = change.participant.validate(); !valid) return std::unexpected(from_refusal(valid.error()));
    const bool member = std::any_of(current.participants.begin(), current.participants.end(),
                                    [&](const auto& p) { return same_participant(p, change.participant); });
    if (!member) return std::unexpected(invalid_participants());
    // A participant and scope may appear once per request. Granting and withdrawing the same scope
    // together would otherwise be settled by list order alone.
    if (!seen.emplace(change.participant.key(), change.scope).second) return std::unexpected(invalid_participants());
  }
  return current;
}

// Looks across all of the client's sessions, including rows whose session has been deleted, so the
// latest decision counts wherever it was made.
Result<ClientVoicePermission> client_voice_permission(Connection& connection, std::string_view client_id) {
  if (client_id == domain::kNilUuid) return std::unexpected(invalid_participants());
  auto stmt = connection.prepare("SELECT " + std::string(kRecordColumns) +
                                 " FROM consent_records WHERE client_id=?1 AND participant_key=?2 AND "
                                 "scope='voice_recognition' ORDER BY seq DESC LIMIT 1");
  if (!stmt) return std::unexpected(storage_failure());
  // This text has to equal the participant_key that insert_change() stored for the client, or no
  // row would be found and the answer would be "not granted".
  stmt->bind(1, client_id).bind(2, "client:" + std::string(client_id));
  const int rc = stmt->step();
  if (rc == SQLITE_DONE) return ClientVoicePermission{};
  if (rc != SQLITE_ROW) return std::unexpected(storage_failure());
  std::vector<dc::ConsentRecord> records{TRY(read_record(*stmt))};
  if (auto valid = dc::validate_records(records); !valid) return std::unexpected(from_refusal(valid.error()));
  // A withdrawal reports granted as false but keeps its sequence, so it can be told from having no
  // decision, which is sequence 0.
  return ClientVoicePermission{records.front().decision == dc::ConsentDecision::Granted, records.front().sequence};
}

// Every change is checked before the first insert, so a refused request adds no rows. A failure
// during the inserts can leave earlier changes in the transaction until the caller rolls back.
Result<ConsentWrite> write(Connection& tx, const StoreHooks& hooks, const dc::SetSessionConsentInput& request,
                           std::int64_t at_ms, const da::AuditHead& head) {
  if (at_ms < 0) return std::unexpected(invalid_participants());
  TRY(validate_change_request(tx, request));
  const auto ctx = TRY(context(tx, request.session_id));
  da::AuditHead current = head;
  for (const auto& change : request.changes) {
    current = TRY(insert_change(tx, hooks, ctx, request.session_id, change, at_ms, current));
  }
  // Read again inside the transaction, so the result holds the new rows and the revision that the
  // next request must name.
  return ConsentWrite{TRY(read_session(tx, request.session_id)), current};
}

// The session's own row and its guests' speaker rows must already be in this transaction, because
// context() reads them to find the client and the participants.
Result<ConsentWrite> append_initial_consents(Connection& tx, const StoreHooks& hooks, std::string_view session_id,
                                             const std::vector<dc::ConsentChange>& changes, dc::ConsentScope required,
                                             std::int64_t at_ms, const da::AuditHead& head) {
  const auto ctx = TRY(context(tx, session_id));
  if (auto valid = dc::validate_initial_consents(changes, ctx.client_id, required); !valid) {
    return std::unexpected(from_refusal(valid.error()));
  }
  // Expecting revision 0 means that the session may not have any consent record yet; a second call
  // for the same session is refused as changed.
  auto written = TRY(write(tx, hooks, dc::SetSessionConsentInput{std::string(session_id), 0, changes}, at_ms, head));
  // Checks the stored rows and not the request. If it fails the rows are already inserted, and
  // only the caller's rollback removes them.
  TRY_VOID(require_scope(tx, session_id, required));
  return written;
}

// Two guards apply: expected_sequence covers the client's voice decisions in every session, while
// the revision given to write() covers this session alone. With 7 expected, a withdrawal stored at
// 12 through another session is refused, although this session's revision has not moved.
Result<ClientVoiceGrant> grant_client_voice_for_profile(Connection& tx, const StoreHooks& hooks,
                                                        std::string_view session_id, std::int64_t expected_sequence,
                                                        std::int64_t at_ms, const da::AuditHead& head) {
  const auto ctx = TRY(context(tx, session_id));
  const auto before = TRY(client_voice_permission(tx, ctx.client_id));
  if (before.sequence != expected_sequence) return std::unexpected(consent_changed());
  const auto current = TRY(read_session(tx, session_id));
  const dc::ConsentChange grant{dc::ConsentParticipant::client(ctx.client_id), dc::ConsentScope::VoiceRecognition,
                                dc::ConsentDecision::Granted};
  auto written = TRY(
      write(tx, hooks, dc::SetSessionConsentInput{std::string(session_id), current.revision, {grant}}, at_ms, head));
  const auto after = TRY(client_voice_permission(tx, ctx.client_id));
  // The new grant must now be the client's latest voice decision, with a higher sequence than
  // before. Anything else means the row just written was not the one read back.
  if (!after.granted || after.sequence <= expected_sequence) return std::unexpected(storage_failure());
  return ClientVoiceGrant{ctx.client_id, after.sequence, written.head};
}

}  // namespace talvorin::vault::consent

namespace talvorin::vault::consent::runtime {

// Passes on the validated id and not the caller's text, since the queries compare ids as text.
Status require_scope_for_id(Connection& connection, std::string_view session_id, domain::consent::ConsentScope scope) {
  auto id = domain::validate_uuid_id(session_id, "Session ID");
  if (!id) return std::unexpected(consent::unreadable_session_id());
  return consent::require_scope(connection, *id, scope);
}

}  // namespace talvorin::vault::consent::runtime

namespace talvorin::vault::consent {

Result<dc::SessionConsent> session_consent(Vault& vault, std::string_view session_id) {
  return vault.with_connection([&](Connection& db) { return read_session(db, session_id); });
}

Result<dc::SessionConsent> validate_session_consent(Vault& vault, const dc::SetSessionConsentInput& input) {
  return vault.with_connection([&](Connection& db) { return validate_change_request(db, input); });
}

// Only the ConsentRequired code becomes false. A deleted session, a notes-only one or a storage
// failure stays an error, so a caller cannot mistake it for a participant's decision.
Result<bool> session_scope_allowed(Vault& vault, std::string_view session_id, dc::ConsentScope scope) {
  auto id = domain::validate_uuid_id(session_id, "Session ID");
  if (!id) return std::unexpected(unreadable_session_id());
  return vault.with_connection([&](Connection& db) -> Result<bool> {
    auto allowed = require_scope(db, *id, scope);
    if (allowed) return true;
    if (allowed.error().code() == WorkspaceErrorCode::ConsentRequired) return false;
    return std::unexpected(allowed.error());
  });
}

Result<dc::SessionConsent> set_session_consent(Vault& vault, const dc::SetSessionConsentInput& input) {
  auto written = with_audited_transaction(
      vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Result<dc::SessionConsent> {
        auto written = TRY(write(tx, vault.hooks(), input, now_unix_ms(), head));
        // The head goes back to the surrounding transaction through this reference; without the
        // assignment it would still hold the value from before these events.
        head = written.head;
        return std::move(written.consent);
      });
  const bool voice_withdrawn = std::ranges::any_of(input.changes, [](const dc::ConsentChange& change) {
    return change.scope == dc::ConsentScope::VoiceRecognition && change.decision == dc::ConsentDecision::Withdrawn;
  });
  // Runs only after a successful write that withdrew a voice, once the transaction function has
  // returned. The write's result is returned unchanged.
  if (written && voice_withdrawn) scrub_journal(vault);
  return written;
}

Status require_session_consent(Vault& vault, std::string_view session_id, dc::ConsentScope scope) {
  return vault.with_connection(
      [&](Connection& db) { return consent::runtime::require_scope_for_id(db, session_id, scope); });
}

}  // namespace talvorin::vault::consent
