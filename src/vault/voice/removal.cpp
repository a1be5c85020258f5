/*
 * Deletes learned voice samples and profiles and reports which sessions were affected. A profile
 * that loses some samples gets a new revision, while one that loses all of them is forgotten with
 * its own log event. The audit head is threaded through the calls: each step takes the head the
 * previous one returned, and passing an older one would break that order. Affected sessions are
 * gathered in sets, because several profiles may touch the same session.
 */
#include "vault/voice/removal.hpp"

#include <algorithm>
#include <set>

#include "core/base/try.hpp"
#include "domain/voice/profile.hpp"
#include "vault/audit/audit_store.hpp"
#include "vault/consent/consent.hpp"

namespace talvorin::vault::voice {
namespace {

namespace da = domain::audit;

void collect(std::set<std::string>& into, const std::vector<std::string>& sessions) {
  into.insert(sessions.begin(), sessions.end());
}

std::vector<std::string> ascending(const std::set<std::string>& sessions) { return {sessions.begin(), sessions.end()}; }

// The filter of a source over samples `s` joined to their session `x`.
std::string source_filter(const SampleSource& source) {
  // The text is joined into SQL, so it holds fixed conditions only and the values are bound
  // separately by bind_source. The queries that use it must name their tables `s` and `x`.
  switch (source.kind) {
    case SampleSource::Kind::Session:
      return "s.source_session_id=?1";
    case SampleSource::Kind::Track:
      return "s.source_session_id=?1 AND s.source_track=?2";
    case SampleSource::Kind::Client:
      return "x.client_id=?1";
  }
  // A kind outside the enum matches no row, so nothing is removed.
  return "0";
}

// Takes parameters 1 and 2 in every case, so the queries number their own from 3. Index 2 stays
// valid even where the filter does not mention it, because SQLite counts parameters up to the
// highest number used.
void bind_source(Statement& stmt, const SampleSource& source) {
  stmt.bind(1, source.id.to_string());
  if (source.kind == SampleSource::Kind::Track) {
    stmt.bind(2, source.track);
  } else {
    stmt.bind_null(2);
  }
}

}  // namespace

// Every removal of a whole profile in this store ends here, so this is where evidence is retired,
// the row deleted and the event appended, in that order.
Result<RemovalResult> forget_profile(Connection& tx, const VoiceSubject& subject, std::int64_t expected_revision,
                                     std::int64_t at_ms, const da::AuditHead& head) {
  if (expected_revision < 1 || at_ms < 0) return std::unexpected(profile_conflict());
  std::string profile_id;
  {
    // The revision is part of the search, so a missing profile and one that has changed since the
    // caller read it give the same conflict.
    auto find =
        TRY(tx.prepare_or_error("SELECT id FROM voice_profiles WHERE subject=?1 AND client_id IS ?2 AND revision=?3"));
    bind_subject(find, subject).bind(3, expected_revision);
    if (!TRY(find.next_row())) return std::unexpected(profile_conflict());
    if (find.type(0) != SQLITE_TEXT) return std::unexpected(stored_error());
    profile_id = find.text(0);
  }
  const auto id = domain::Uuid::parse(profile_id);
  if (!id || id->is_nil()) return std::unexpected(stored_error());
  auto sessions = TRY(retire_profile_evidence(tx, profile_id));
  auto remove = TRY(tx.prepare_or_error("DELETE FROM voice_profiles WHERE id=?1"));
  TRY_VOID(remove.bind(1, profile_id).run());
  // The count belongs to the latest statement on the connection, so it must be read before
  // anything else runs. The event is appended only once the row is known to be gone.
  if (tx.changes() != 1) return std::unexpected(profile_conflict());
  auto appended = audit::append(tx, head, da::AuditEvent{at_ms, *id, da::AuditEventKind::VoiceProfileForgotten});
  if (!appended) return std::unexpected(audit::to_workspace_error(appended.error()));
  return RemovalResult{std::move(sessions), *appended};
}

// Having no profile is a success that returns the head unchanged, so withdrawing twice is harmless
// and logs nothing the second time.
Result<RemovalResult> withdraw_subject(Connection& tx, const VoiceSubject& subject, std::int64_t at_ms,
                                       const da::AuditHead& head) {
  std::int64_t revision = 0;
  {
    auto find = TRY(tx.prepare_or_error("SELECT revision FROM voice_profiles WHERE subject=?1 AND client_id IS ?2"));
    bind_subject(find, subject);
    if (!TRY(find.next_row())) return RemovalResult{{}, head};
    if (find.type(0) != SQLITE_INTEGER) return std::unexpected(WorkspaceError::from_database_failure());
    revision = find.integer(0);
  }
  return forget_profile(tx, subject, revision, at_ms, head);
}

// Removes matching samples from every profile except that of `kept`, if given. Enrollment samples
// are stored without a source session, so the join to sessions leaves them in place.
Result<RemovalResult> remove_source_samples(Connection& tx, const SampleSource& source,
                                            const std::optional<VoiceSubject>& kept, std::int64_t at_ms,
                                            const da::AuditHead& head) {
  if (at_ms < 0 || source.id.is_nil()) return std::unexpected(profile_conflict());
  const std::string filter = source_filter(source);
  struct Held {
    std::string id;
    std::int64_t revision;
  };
  // The profiles are listed in full first, so the query is not still running while the loop
  // deletes the rows it reads from.
  std::vector<Held> profiles;
  {
    auto select = TRY(tx.prepare_or_error(
        "SELECT DISTINCT p.id,p.revision FROM voice_profiles p JOIN voice_samples s ON s.profile_id=p.id "
        "JOIN sessions x ON x.id=s.source_session_id WHERE " +
        filter + " AND NOT (p.subject=?3 AND p.client_id IS ?4 AND ?5) ORDER BY p.id"));
    bind_source(select, source);
    // Parameter 5 switches the exclusion: with 1 the kept subject's profile is left out, with 0
    // the bracketed condition is false for every row and no profile is excluded.
    if (kept) {
      bind_subject(select, *kept, 3).bind(5, std::int64_t{1});
    } else {
      select.bind(3, std::string_view("")).bind_null(4).bind(5, std::int64_t{0});
    }
    while (TRY(select.next_row())) {
      if (select.type(0) != SQLITE_TEXT || select.type(1) != SQLITE_INTEGER) {
        return std::unexpected(WorkspaceError::from_database_failure());
      }
      profiles.push_back({select.text(0), select.integer(1)});
    }
  }
  std::set<std::string> sessions;
  for (const auto& profile : profiles) {
    {
      auto remove = TRY(tx.prepare_or_error(
          "DELETE FROM voice_samples WHERE id IN (SELECT s.id FROM voice_samples s JOIN sessions x ON "
          "x.id=s.source_session_id WHERE s.profile_id=?3 AND " +
          filter + ")"));
      bind_source(remove, source);
      remove.bind(3, profile.id);
      TRY_VOID(remove.run());
      if (tx.changes() == 0) continue;
    }
    auto remaining = TRY(tx.prepare_or_error("SELECT COUNT(*) FROM voice_samples WHERE profile_id=?1"));
    remaining.bind(1, profile.id);
    if (!TRY(remaining.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    // An emptied profile is left at its current revision with its evidence not yet retired;
    // cleanup_empty_profiles below does both the retiring and the deletion through forget_profile.
    if (remaining.integer(0) == 0) continue;
    collect(sessions, TRY(retire_profile_evidence(tx, profile.id)));
    if (profile.revision == INT64_MAX) return std::unexpected(profile_conflict());
    // A profile at revision 4 with five samples that loses two keeps three and moves to revision
    // 5, so a save still expecting 4 is refused. MAX keeps updated_at from moving back when
    // `at_ms` is earlier.
    auto bump = TRY(tx.prepare_or_error(
        "UPDATE voice_profiles SET revision=revision+1,updated_at=MAX(updated_at,?2) WHERE id=?1 AND revision=?3"));
    bump.bind(1, profile.id).bind(2, at_ms).bind(3, profile.revision);
    TRY_VOID(bump.run());
    if (tx.changes() != 1) return std::unexpected(profile_conflict());
  }
  // This also drops profiles that were already empty before the call, so the result can include
  // sessions unrelated to the given source.
  auto cleaned = TRY(cleanup_empty_profiles(tx, at_ms, head));
  collect(sessions, cleaned.sessions);
  return RemovalResult{ascending(sessions), cleaned.head};
}

Result<RemovalResult> remove_track_samples(Connection& tx, const domain::Uuid& session_id, std::string_view track,
                                           const std::optional<VoiceSubject>& kept, std::int64_t at_ms,
                                           const da::AuditHead& head) {
  if (!domain::voice::valid_track(track)) return std::unexpected(profile_conflict());
  return remove_source_samples(tx, SampleSource{SampleSource::Kind::Track, session_id, std::string(track)}, kept, at_ms,
                               head);
}

// The client's own profile goes first, whatever its samples came from. The second step then clears
// samples that other profiles, such as the clinician's, learned in this client's sessions,
// starting from the head the first step returned.
Result<RemovalResult> remove_client_source_samples(Connection& tx, const domain::Uuid& client_id, std::int64_t at_ms,
                                                   const da::AuditHead& head) {
  auto own = TRY(withdraw_subject(tx, VoiceSubject::client(client_id), at_ms, head));
  auto others = TRY(remove_source_samples(tx, SampleSource{SampleSource::Kind::Client, client_id, {}}, std::nullopt,
                                          at_ms, own.head));
  std::set<std::string> sessions(own.sessions.begin(), own.sessions.end());
  collect(sessions, others.sessions);
  return RemovalResult{ascending(sessions), others.head};
}

Result<RemovalResult> cleanup_empty_profiles(Connection& tx, std::int64_t at_ms, const da::AuditHead& head) {
  struct Empty {
    VoiceSubject subject;
    std::int64_t revision;
  };
  // All rows are read and checked before the first one is forgotten, so a malformed row stops the
  // cleanup with nothing removed by it.
  std::vector<Empty> empty;
  {
    auto select =
        TRY(tx.prepare_or_error("SELECT subject,client_id,revision FROM voice_profiles p WHERE NOT EXISTS "
                                "(SELECT 1 FROM voice_samples s WHERE s.profile_id=p.id) ORDER BY id"));
    while (TRY(select.next_row())) {
      const std::string subject = select.type(0) == SQLITE_TEXT ? select.text(0) : std::string();
      if (select.type(2) != SQLITE_INTEGER) return std::unexpected(WorkspaceError::from_database_failure());
      // Only two shapes are valid: a therapist without a client, or a client with a readable id.
      // Any other pairing is reported as damaged data, since no subject could be built to forget
      // it.
      if (subject == "therapist" && select.is_null(1)) {
        empty.push_back({VoiceSubject::therapist(), select.integer(2)});
        continue;
      }
      const auto client = select.type(1) == SQLITE_TEXT ? domain::Uuid::parse(select.text(1)) : std::nullopt;
      if (subject != "client" || !client) return std::unexpected(stored_error());
      empty.push_back({VoiceSubject::client(*client), select.integer(2)});
    }
  }
  std::set<std::string> sessions;
  // Each forgotten profile appends one event, so three empty profiles advance the head three times
  // and the last head is returned.
  da::AuditHead current = head;
  for (const auto& profile : empty) {
    auto forgotten = TRY(forget_profile(tx, profile.subject, profile.revision, at_ms, current));
    collect(sessions, forgotten.sessions);
    current = forgotten.head;
  }
  return RemovalResult{ascending(sessions), current};
}

Result<da::AuditHead> withdraw_participant(Connection& tx, const domain::consent::ConsentParticipant& participant,
                                           std::int64_t at_ms, const da::AuditHead& head) {
  std::optional<VoiceSubject> subject;
  if (participant.is_therapist()) subject = VoiceSubject::therapist();
  if (const auto* client = participant.as_client()) {
    const auto id = domain::Uuid::parse(client->client_id);
    if (!id) return std::unexpected(consent::storage_failure());
    subject = VoiceSubject::client(*id);
  }
  // With no subject there is nothing to withdraw, and the head goes back unchanged so the caller
  // can continue its log from it.
  if (!subject) return head;
  // The hook returns only a head, so the list of affected sessions ends here, and the detailed
  // error is replaced by the one the consent store expects.
  auto removed = withdraw_subject(tx, *subject, at_ms, head);
  if (!removed) return std::unexpected(consent::storage_failure());
  return removed->head;
}

// Until this has run, the hook set has no voice withdrawal from this store, so it must be called
// before consent withdrawals are handled.
void register_hooks(StoreHooks& hooks) { hooks.set<consent::VoiceWithdrawal>(withdraw_participant); }

}  // namespace talvorin::vault::voice
