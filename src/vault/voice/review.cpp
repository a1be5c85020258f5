/*
 * Builds the voice review of a session and writes the clinician's answers back, with SQL on the
 * caller's connection. A read takes one snapshot, then combines each track's stored decision,
 * effective lines and audio spans before looking for a client voice to offer. A write runs
 * assignment, merge and demotion steps, each taking the newest audit head and returning the next.
 * They share the sessions row, where self_speaker_id names the clinician's own track, called the
 * seat here, and revision counters mark changes. A step that fails does not undo earlier ones, so
 * the caller's transaction must.
 */
#include "vault/voice/review.hpp"

#include <cmath>
#include <optional>
#include <set>

#include "core/base/try.hpp"
#include "domain/voice/spans.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/voice/decisions.hpp"
#include "vault/voice/removal.hpp"
#include "vault/voice/rules.hpp"
#include "vault/voice/session.hpp"
#include "vault/voice/settings.hpp"

namespace talvorin::vault::voice::review {
namespace {

namespace dv = domain::voice;
namespace da = domain::audit;
using Kind = dv::SpeakerIdentity::Kind;
using dv::VoicePersonChoice;

// Divides sample positions to give seconds. It is a double so that the division keeps fractions:
// 24,000 samples give 1.5 seconds.
constexpr double kRate = 16'000.0;
constexpr std::size_t kQuoteLength = 120;
constexpr std::uint32_t kNoSuccessor = UINT32_MAX;

// Lines with their effective speaker and text: a present correction's, else the line's own.
constexpr const char* kEffectiveLines =
    "WITH eff AS (SELECT l.start_sec AS start_sec,l.end_sec AS end_sec,"
    "CASE WHEN c.line_id IS NULL THEN l.speaker_id ELSE COALESCE(c.speaker_id,l.speaker_id) END AS speaker,"
    "CASE WHEN c.line_id IS NULL THEN l.text ELSE COALESCE(c.text,l.text) END AS text "
    "FROM transcript_lines l LEFT JOIN transcript_corrections c ON c.session_id=l.session_id "
    "AND c.line_id=l.line_id AND c.deleted_at IS NULL WHERE l.session_id=?1) ";

// Turns the millisecond time bound at ?9 into UTC text. Dividing by 1000.0 keeps the fraction, so
// 1500 becomes 1970-01-01T00:00:01.500Z. A statement that includes this text must bind the time at
// 9 and number its other parameters below that.
const char* kUpdatedAt = "strftime('%Y-%m-%dT%H:%M:%fZ',?9/1000.0,'unixepoch')";

// One row of session_speaker_decisions after its checks. The optional fields mirror nullable
// columns, and usable() decides which of them a machine decision must have.
struct StoredDecision {
  std::string person;
  std::optional<std::string> client_id;
  dv::DecisionKind method = dv::DecisionKind::Unknown;
  std::optional<double> score;
  std::optional<double> margin;
  std::optional<std::int64_t> profile_revision;
  std::optional<std::int64_t> policy_version;
  std::optional<std::string> profile_id;
};

// SQLite reads a NULL column as 0.0, which is also a possible score, so the null test has to come
// first to keep "no score" apart from zero.
std::optional<double> real_or_none(const Statement& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return sqlite3_column_double(row.handle(), col);
}
std::optional<std::int64_t> int_or_none(const Statement& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return row.integer(col);
}

// Looks up the decision for one track in the version's generation, so rows written for another
// generation are not found. No row gives an empty optional, which is not an error. A row that
// breaks the person rules below, or whose method cannot be parsed, fails the whole read instead of
// being skipped.
Result<std::optional<StoredDecision>> decision(Connection& db, const dv::VoiceSessionVersion& version,
                                               std::string_view track, const domain::Uuid& session_client) {
  auto row =
      TRY(db.prepare_or_error("SELECT person,client_id,method,score,margin,profile_revision,policy_version,profile_id "
                              "FROM session_speaker_decisions WHERE session_id=?1 AND generation=?2 AND track=?3"));
  row.bind(1, version.session_id.to_string()).bind(2, version.generation).bind(3, track);
  if (!TRY(row.next_row())) return std::optional<StoredDecision>{};
  StoredDecision out;
  out.person = row.text(0);
  if (!row.is_null(1)) out.client_id = row.text(1);
  // The person and client_id columns must agree. "therapist" and "unknown" carry no client id,
  // while "client" must carry the id of this session's own client. A "client" row with a NULL id,
  // or with the id of another client, matches neither test.
  const bool plain = (out.person == "therapist" || out.person == "unknown") && !out.client_id;
  const bool client = out.person == "client" && out.client_id == session_client.to_string();
  const auto method = dv::parse_decision_kind(row.text(2));
  if (!(plain || client) || !method) return std::unexpected(stored_error());
  out.method = *method;
  out.score = real_or_none(row, 3);
  out.margin = real_or_none(row, 4);
  out.profile_revision = int_or_none(row, 5);
  out.policy_version = int_or_none(row, 6);
  if (!row.is_null(7)) out.profile_id = row.text(7);
  return std::optional<StoredDecision>(std::move(out));
}

// Together with human() this sorts the methods into two groups. DecisionKind::Unknown belongs to
// neither, so code that tests one group must not treat the rest as the other.
bool machine(dv::DecisionKind method) {
  return method == dv::DecisionKind::Suggested || method == dv::DecisionKind::Automatic;
}
bool human(dv::DecisionKind method) {
  return method == dv::DecisionKind::Manual || method == dv::DecisionKind::Confirmed;
}

// A machine decision counts only while the profile it came from is unchanged and its own.
bool usable(const StoredDecision& d, const dv::VoiceIdentityInput& snapshot) {
  if (!machine(d.method)) return true;
  // The margin is not required, but the profile, its revision, a policy version other than zero
  // and a finite score from -1 to 1 are. The finite test is needed because NaN would slip past the
  // comparison with 1.0.
  if (!d.profile_id || !d.profile_revision || !d.score || !std::isfinite(*d.score) || std::abs(*d.score) > 1.0 ||
      !d.policy_version || *d.policy_version == 0) {
    return false;
  }
  for (const auto& profile : snapshot.profiles) {
    // Both id and revision must match. A decision made from revision 3 of a profile stops counting
    // once the snapshot holds revision 4. After a match the profile's subject must still be the
    // person named, and a machine decision for "unknown" is refused even then.
    if (profile.id.to_string() != *d.profile_id || profile.revision != *d.profile_revision) continue;
    if (d.person == "therapist") return profile.subject.is_therapist();
    if (d.person == "client") return profile.subject.client_id == snapshot.client_id;
    return false;
  }
  return false;
}

// Any text other than the two known persons becomes unknown. Rows from decision() have already
// been limited to the three valid words and to this session's client, which is why the session's
// client id can be used here.
dv::SpeakerIdentity identity(const std::string& person, const domain::Uuid& client) {
  if (person == "therapist") return dv::SpeakerIdentity::therapist();
  if (person == "client") return dv::SpeakerIdentity::client(client);
  return dv::SpeakerIdentity::unknown();
}

// Unknown maps to SomeoneElse, so a caller that wants to show "not decided" must leave the field
// unset and not call this. The return after the switch covers a kind outside the enumerators.
VoicePersonChoice choice(const dv::SpeakerIdentity& person) {
  switch (person.kind) {
    case Kind::Therapist:
      return VoicePersonChoice::Therapist;
    case Kind::Client:
      return VoicePersonChoice::Client;
    case Kind::Unknown:
      return VoicePersonChoice::SomeoneElse;
  }
  return VoicePersonChoice::SomeoneElse;
}

// Runs of white space become one space; at most 120 characters, then an ellipsis.
std::string shortened(std::string_view text) {
  std::string collapsed;
  bool space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A space is only remembered here and is written when the next visible character arrives.
      // Leading white space is dropped because collapsed is still empty, and trailing white space
      // is dropped because nothing follows it: " a \n b " becomes "a b".
      space = !collapsed.empty();
      continue;
    }
    if (space) collapsed.push_back(' ');
    space = false;
    collapsed.push_back(c);
  }
  std::size_t characters = 0;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10 and are not counted, so the limit is in code
    // points and not in bytes. The cut falls on the first byte of the 121st one, which keeps a
    // multi-byte character whole. A text of exactly 120 is returned without an ellipsis.
    if ((static_cast<unsigned char>(collapsed[i]) & 0xC0) == 0x80) continue;
    if (characters++ == kQuoteLength) return collapsed.substr(0, i) + "\u2026";
  }
  return collapsed;
}

// What the transcript gives for one track. longest_start and quote stay empty when no line
// qualifies, while count is then simply zero.
struct Lines {
  std::optional<double> longest_start;
  std::uint32_t count = 0;
  std::optional<std::string> quote;
};

// Runs three queries over the effective lines, so a line whose correction moved it to another
// speaker counts for that speaker. The count takes in lines without text or duration, which the
// other two queries leave out; a track can therefore have lines but no quote.
Result<Lines> lines(Connection& db, const std::string& session, std::string_view track, std::uint32_t total) {
  Lines out;
  {
    auto row = TRY(db.prepare_or_error(std::string(kEffectiveLines) +
                                       "SELECT start_sec FROM eff WHERE speaker=?2 AND end_sec>start_sec "
                                       "ORDER BY end_sec-start_sec DESC,start_sec LIMIT 1"));
    row.bind(1, session).bind(2, track);
    if (TRY(row.next_row())) {
      const double start = sqlite3_column_double(row.handle(), 0);
      // A start outside the recording is reported as bad stored data and not clamped. With a total
      // of 480,000 samples the latest start accepted is 30 seconds.
      if (!std::isfinite(start) || start < 0 || start > double(total) / kRate) return std::unexpected(stored_error());
      out.longest_start = start;
    }
  }
  {
    auto row = TRY(db.prepare_or_error(std::string(kEffectiveLines) + "SELECT count(*) FROM eff WHERE speaker=?2"));
    row.bind(1, session).bind(2, track);
    if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    out.count = static_cast<std::uint32_t>(row.integer(0));
  }
  {
    auto row = TRY(db.prepare_or_error(std::string(kEffectiveLines) +
                                       "SELECT text FROM eff WHERE speaker=?2 AND trim(text)<>'' "
                                       "ORDER BY start_sec LIMIT 1"));
    row.bind(1, session).bind(2, track);
    if (TRY(row.next_row())) out.quote = shortened(row.text(0));
  }
  return out;
}

// Any one of three signs is enough: a seat is set, a decision exists for the current generation,
// or a live speaker has a role other than Unassigned. The decision's method is not looked at, so a
// machine suggestion alone also gives true.
Result<bool> checked(Connection& db, const domain::Uuid& session) {
  auto row = TRY(db.prepare_or_error(
      "SELECT s.self_speaker_id IS NOT NULL OR EXISTS(SELECT 1 FROM session_speaker_decisions d WHERE "
      "d.session_id=s.id AND d.generation=s.transcription_generation) OR EXISTS(SELECT 1 FROM session_speakers p "
      "WHERE p.session_id=s.id AND p.deleted_at IS NULL AND p.role<>'Unassigned') FROM sessions s WHERE s.id=?1"));
  row.bind(1, session.to_string());
  if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return row.integer(0) != 0;
}

// The header comes first because the permission check needs the client id it yields. Both apply()
// and apply_batch() call this before their first write.
Result<domain::Uuid> review_client(Connection& db, const dv::VoiceSessionVersion& version) {
  const auto head = TRY(session::require_header(db, version));
  TRY(session::permissions(db, version.session_id, head.client_id));
  return head.client_id;
}

// A channel speaker of the session's current full transcript.
Result<bool> channel_speaker(Connection& db, const domain::Uuid& session, std::string_view track) {
  auto row = TRY(db.prepare_or_error(
      "SELECT EXISTS(SELECT 1 FROM transcript_channels c JOIN transcripts t ON t.id=c.transcript_id "
      "WHERE t.session_id=?1 AND t.origin='full' AND t.deleted_at IS NULL AND c.speaker_id=?2)"));
  row.bind(1, session.to_string()).bind(2, track);
  if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return row.integer(0) != 0;
}

// Gives the default name for a stored, zero-based ordinal: 0 becomes "Speaker 1". Negative values
// are refused, and so is 4294967295, whose successor would not fit in 32 bits; 4294967294 is the
// last one accepted.
Result<std::string> speaker_after(std::int64_t ordinal) {
  if (ordinal < 0 || ordinal >= kNoSuccessor) return std::unexpected(stored_error());
  return "Speaker " + std::to_string(ordinal + 1);
}

// The two layers of self mean different things. An empty outer optional leaves self_speaker_id as
// it is, while a set outer optional with an empty inner one writes NULL. Pass transcript as true
// when lines have changed hands, so that transcript_revision rises along with the other two
// counters.
Status bump_session(Connection& tx, const std::string& session, std::int64_t at_ms, bool transcript,
                    std::optional<std::optional<std::string>> self = std::nullopt) {
  std::string sql = "UPDATE sessions SET speaker_revision=speaker_revision+1,revision=revision+1,updated_at=" +
                    std::string(kUpdatedAt);
  if (transcript) sql += ",transcript_revision=transcript_revision+1";
  if (self) sql += ",self_speaker_id=?2";
  sql += " WHERE id=?1";
  auto update = TRY(tx.prepare_or_error(sql));
  update.bind(1, session).bind(9, at_ms);
  // Parameter 2 is in the statement only when self was given, so it is bound under the same
  // condition that added it to the text.
  if (self) {
    if (*self) {
      update.bind(2, **self);
    } else {
      update.bind_null(2);
    }
  }
  return update.run();
}

// Moves everything recorded for source over to target and retires source, then raises the
// revisions. The value of own matters only if source holds the seat: the seat then goes to target,
// or is cleared when own is false. A seat held by any other track is not touched.
Result<Change> merge_track(Connection& tx, const dv::VoiceSessionVersion& version, const std::string& target,
                           const std::string& source, bool own, std::int64_t at_ms, const da::AuditHead& head) {
  if (source == target) return std::unexpected(profile_conflict());
  const std::string session = version.session_id.to_string();
  {
    auto row = TRY(tx.prepare_or_error(
        "SELECT count(*) FROM transcript_channels c JOIN transcripts t ON t.id=c.transcript_id WHERE t.session_id=?1 "
        "AND t.origin='full' AND t.deleted_at IS NULL AND c.speaker_id IN (?2,?3)"));
    row.bind(1, session).bind(2, target).bind(3, source);
    // One channel of the current full transcript belonging to either track is enough to go on;
    // with none there is nothing to merge. apply_batch() has already tested each track separately.
    if (!TRY(row.next_row()) || row.integer(0) == 0) return std::unexpected(profile_conflict());
  }
  const std::string at = kUpdatedAt;
  // The statements share one numbering: 1 session, 2 target, 3 source, 4 generation, 9 time.
  // Deleted corrections keep their old speaker, the source's speaker row is marked deleted and not
  // removed, and its decision for this generation is dropped, so the target's own decision stands.
  const std::vector<std::string> moves{
      "UPDATE transcript_lines SET speaker_id=?2 WHERE session_id=?1 AND speaker_id=?3",
      "UPDATE transcript_corrections SET speaker_id=?2,revision=revision+1,updated_at=" + at +
          " WHERE session_id=?1 AND speaker_id=?3 AND deleted_at IS NULL",
      "UPDATE transcript_channels SET speaker_id=?2 WHERE speaker_id=?3 AND transcript_id IN (SELECT id FROM "
      "transcripts WHERE session_id=?1 AND origin='full' AND deleted_at IS NULL)",
      "UPDATE session_speakers SET deleted_at=" + at + ",updated_at=" + at +
          ",revision=revision+1 WHERE session_id=?1 AND speaker_id=?3 AND deleted_at IS NULL",
      std::string("UPDATE sessions SET self_speaker_id=") + (own ? "?2" : "NULL") +
          " WHERE id=?1 AND self_speaker_id=?3",
      "DELETE FROM session_speaker_decisions WHERE session_id=?1 AND generation=?4 AND track=?3",
      "UPDATE mood_analyses SET speaker_id=?2 WHERE session_id=?1 AND speaker_id=?3",
  };
  for (const auto& sql : moves) {
    auto update = TRY(tx.prepare_or_error(sql));
    update.bind(1, session).bind(2, target).bind(3, source).bind(4, version.generation).bind(9, at_ms);
    TRY_VOID(update.run());
  }
  const auto removed = TRY(remove_track_samples(tx, version.session_id, source, std::nullopt, at_ms, head));
  // No seat is passed, because the list above has already settled it and a value here would
  // overwrite that result. The transcript flag is true because lines changed speaker.
  TRY_VOID(bump_session(tx, session, at_ms, true));
  return Change{true, removed.head};
}

// Takes the seat from a track that the clinician no longer claims. The track gets a confirmed
// unknown decision, the role Other and its numbered name, so ordinal 2 becomes "Speaker 3" in
// place of the clinician's name.
Result<Change> demote_self(Connection& tx, const domain::Uuid& session_id, const std::string& track, std::int64_t at_ms,
                           const da::AuditHead& head) {
  const std::string session = session_id.to_string();
  std::int64_t ordinal = 0;
  {
    auto row = TRY(tx.prepare_or_error(
        "SELECT ordinal FROM session_speakers WHERE session_id=?1 AND speaker_id=?2 AND deleted_at IS NULL"));
    row.bind(1, session).bind(2, track);
    if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    ordinal = row.integer(0);
  }
  const auto written = TRY(
      attribution::write_human_decision(tx, session, track, Kind::Unknown, dv::DecisionKind::Confirmed, at_ms, head));
  const auto name = TRY(speaker_after(ordinal));
  auto rename = TRY(tx.prepare_or_error(
      "UPDATE session_speakers SET name=?3,role='Other' WHERE session_id=?1 AND speaker_id=?2 AND deleted_at IS NULL"));
  rename.bind(1, session).bind(2, track).bind(3, name);
  TRY_VOID(rename.run());
  // Testing self_speaker_id in the WHERE clause means that the seat is cleared, and the revisions
  // raised, only if this track still holds it.
  auto seat = TRY(tx.prepare_or_error(
      "UPDATE sessions SET self_speaker_id=NULL,speaker_revision=speaker_revision+1,revision=revision+1,updated_at=" +
      std::string(kUpdatedAt) + " WHERE id=?1 AND self_speaker_id=?2"));
  seat.bind(1, session).bind(2, track).bind(9, at_ms);
  TRY_VOID(seat.run());
  return Change{true, written.head};
}

// Whether a merge target not in the batch takes the own seat: its role is the clinician's or
// open, and no human decision gives it to anyone else.
Result<bool> target_takes_seat(Connection& tx, const dv::VoiceSessionVersion& version, const std::string& target) {
  auto row = TRY(tx.prepare_or_error(
      "SELECT p.role FROM session_speakers p WHERE p.session_id=?1 AND p.speaker_id=?2 AND p.deleted_at IS NULL "
      "AND NOT EXISTS(SELECT 1 FROM session_speaker_decisions d WHERE d.session_id=?1 AND d.generation=?3 "
      "AND d.track=?2 AND d.method IN ('manual','confirmed') AND d.person<>'therapist')"));
  row.bind(1, version.session_id.to_string()).bind(2, target).bind(3, version.generation);
  // No row means either that the track has no live speaker or that a human decision gives it to
  // someone else; both answer no. Machine decisions are not considered, since the query names just
  // the manual and confirmed methods.
  if (!TRY(row.next_row())) return false;
  const std::string role = row.text(0);
  return role == "Unassigned" || role == "Therapist";
}

}  // namespace

// Both names must be stored as text. A missing row, a NULL or a deleted client is an error, so
// callers never get a half-filled pair to write into speaker rows.
Result<Names> names(Connection& connection, const domain::Uuid& client_id) {
  Names out;
  {
    auto row = TRY(connection.prepare_or_error("SELECT profile_name FROM workspace_settings WHERE id=1"));
    if (!TRY(row.next_row()) || row.type(0) != SQLITE_TEXT) {
      return std::unexpected(WorkspaceError::from_database_failure());
    }
    out.clinician = row.text(0);
  }
  auto row = TRY(connection.prepare_or_error("SELECT name FROM clients WHERE id=?1 AND deleted_at IS NULL"));
  row.bind(1, client_id.to_string());
  if (!TRY(row.next_row()) || row.type(0) != SQLITE_TEXT) {
    return std::unexpected(WorkspaceError::from_database_failure());
  }
  out.client = row.text(0);
  return out;
}

// Reads everything for one version and returns the snapshot too, so that a caller can go on
// working with the same data the view shows. For each track it fills two records side by side: the
// review that is displayed, and the decision that is used to look for a client voice to offer.
Result<std::pair<dv::SessionVoiceView, dv::VoiceIdentityInput>> read_with_source(Connection& db,
                                                                                 const dv::VoiceSessionVersion& version,
                                                                                 std::string_view fingerprint) {
  auto snapshot = session::snapshot(db, version, fingerprint);
  if (!snapshot) return std::unexpected(snapshot.error());
  const Names who = TRY(names(db, snapshot->client_id));
  const std::string session = version.session_id.to_string();
  dv::SessionVoiceView view;
  view.version = version;
  std::vector<dv::TrackDecision> decisions;
  for (const auto& track : snapshot->tracks) {
    dv::VoiceTrackReview review;
    review.speaker_id = track.speaker_id;
    {
      auto row = TRY(db.prepare_or_error(
          "SELECT name FROM session_speakers WHERE session_id=?1 AND speaker_id=?2 AND deleted_at IS NULL"));
      row.bind(1, session).bind(2, track.speaker_id);
      if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
      review.name = row.text(0);
    }
    auto stored = TRY(decision(db, version, track.speaker_id, snapshot->client_id));
    // An outdated machine decision is dropped before anything uses it, so its person, method and
    // score all disappear together and the track reads as undecided.
    if (stored && !usable(*stored, *snapshot)) stored.reset();
    dv::TrackDecision out{track.speaker_id, dv::SpeakerIdentity::unknown(), dv::DecisionKind::Unknown, {}, {}, {}, {}};
    const auto name_of = [&](const dv::SpeakerIdentity& person) {
      return person.kind == Kind::Therapist ? who.clinician : person.kind == Kind::Client ? who.client : review.name;
    };
    // A person set in the snapshot outranks the stored decision. The stored method is kept only if
    // a human made it; beside a machine decision, or none, the method shown is Manual.
    if (track.person) {
      review.person = choice(*track.person);
      review.name = name_of(*track.person);
      review.method = stored && human(stored->method) ? stored->method : dv::DecisionKind::Manual;
      out.person = *track.person;
      out.method = *review.method;
    } else if (stored) {
      const auto person = identity(stored->person, snapshot->client_id);
      out.person = person;
      out.method = stored->method;
      review.method = stored->method;
      // A suggestion fills the suggested fields and leaves person empty and the track's own name
      // in place, so it is not mistaken for an answer. An automatic decision for a known person
      // sets person and name directly, and an unknown person leaves both as they were.
      if (stored->method == dv::DecisionKind::Suggested) {
        review.suggested_person = choice(person);
        review.suggested_name = name_of(person);
      } else if (person.kind != Kind::Unknown) {
        review.person = choice(person);
        review.name = name_of(person);
      }
    }
    if (stored) {
      out.score = stored->score;
      out.margin = stored->margin;
      out.profile_revision = stored->profile_revision;
      if (stored->policy_version) out.policy_version = static_cast<std::uint32_t>(*stored->policy_version);
    }
    const auto windows = dv::select_windows(track.channel, snapshot->spans, snapshot->total_samples);
    if (!windows) return std::unexpected(stored_error());
    const auto spoken = TRY(lines(db, session, track.speaker_id, snapshot->total_samples));
    // The first selected window is preferred for listening, so a window starting at sample 48,000
    // gives 3.0 seconds. Without one the start of the longest line is used, and that may be empty
    // as well.
    if (!windows->empty()) {
      review.preview_start_seconds = double(windows->front().start) / kRate;
    } else {
      review.preview_start_seconds = spoken.longest_start;
    }
    for (const auto& span : snapshot->spans) {
      // Spans are matched by channel and not by speaker id. One from sample 8,000 to 40,000 adds 2
      // seconds.
      if (span.speaker == track.channel) review.talk_seconds += double(span.end - span.start) / kRate;
    }
    review.line_count = spoken.count;
    review.quote = spoken.quote;
    view.tracks.push_back(std::move(review));
    decisions.push_back(std::move(out));
  }
  bool dismissed = false;
  {
    auto row = TRY(db.prepare_or_error("SELECT voice_enrollment_dismissed FROM sessions WHERE id=?1"));
    row.bind(1, session);
    if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    dismissed = row.integer(0) != 0;
  }
  // An existing client profile and an earlier dismissal are passed on as one flag. Finding no
  // candidate is normal and leaves client_offer empty, whereas a failed search is an error.
  const auto status = TRY(client_status::read(db, snapshot->client_id, fingerprint));
  const auto candidate =
      dv::first_client_candidate(*snapshot, decisions, status.profile_revision.has_value() || dismissed);
  if (!candidate) return std::unexpected(stored_error());
  if (*candidate) {
    // The offer carries the consent sequence of this snapshot. It comes back with the clinician's
    // answer, and learning_source() compares it with a fresh read.
    view.client_offer =
        dv::ClientVoiceOffer{(*candidate)->speaker_id, who.client, double((*candidate)->first_sample) / kRate,
                             snapshot->client_voice_sequence};
  }
  view.checked = TRY(checked(db, version.session_id));
  // The snapshot is moved out last, because the steps above still read its client id, tracks and
  // spans.
  return std::pair{std::move(view), std::move(*snapshot)};
}

Result<dv::SessionVoiceView> read(Connection& connection, const dv::VoiceSessionVersion& version,
                                  std::string_view fingerprint) {
  auto both = TRY(read_with_source(connection, version, fingerprint));
  return std::move(both.first);
}

// Works out the name, role and seat the track should have, records the human decision, and writes
// the rest only if something differs. It does not check the version or the channel, so callers
// must do that first, as apply() and apply_batch() do.
Result<Change> apply_assignment(Connection& tx, const domain::Uuid& session_id, const Names& who,
                                std::string_view track, VoicePersonChoice person, std::int64_t at_ms,
                                const da::AuditHead& head) {
  const std::string session = session_id.to_string();
  std::string name, role;
  std::int64_t ordinal = 0;
  std::optional<std::string> self;
  {
    auto row = TRY(tx.prepare_or_error(
        "SELECT p.name,p.role,p.ordinal,s.self_speaker_id FROM session_speakers p JOIN sessions s ON s.id=p.session_id "
        "WHERE p.session_id=?1 AND p.speaker_id=?2 AND p.deleted_at IS NULL"));
    row.bind(1, session).bind(2, track);
    if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    name = row.text(0);
    role = row.text(1);
    ordinal = row.integer(2);
    if (!row.is_null(3)) self = row.text(3);
  }
  // False also when no track holds the seat, because an empty optional never equals a track id.
  const bool own = self == track;
  std::string next_name = name, next_role;
  std::optional<std::string> next_self = self;
  Kind kind = Kind::Unknown;
  switch (person) {
    case VoicePersonChoice::Therapist:
      next_name = who.clinician;
      next_role = "Therapist";
      next_self = std::string(track);
      kind = Kind::Therapist;
      break;
    case VoicePersonChoice::Client:
      next_name = who.client;
      next_role = "Client";
      if (own) next_self.reset();
      kind = Kind::Client;
      break;
    case VoicePersonChoice::SomeoneElse:
      // A track with the role Therapist that does not hold the seat keeps its name and role, and
      // just the decision is recorded. The track in the seat loses both and gives the seat up. The
      // result therefore depends on who holds the seat at the time of the call, which is why
      // apply_batch() fixes an order.
      if (role == "Therapist" && !own) {
        next_role = "Therapist";
      } else {
        next_name = TRY(speaker_after(ordinal));
        next_role = "Other";
        if (own) next_self.reset();
      }
      break;
  }
  const auto written =
      TRY(attribution::write_human_decision(tx, session, track, kind, dv::DecisionKind::Confirmed, at_ms, head));
  // Repeating the same answer raises no revision, so versions held elsewhere stay valid. The head
  // from the decision step is returned even then, to keep the chain whole.
  if (!written.changed && next_name == name && next_role == role && next_self == self) {
    return Change{false, written.head};
  }
  auto rename = TRY(tx.prepare_or_error(
      "UPDATE session_speakers SET name=?3,role=?4 WHERE session_id=?1 AND speaker_id=?2 AND deleted_at IS NULL"));
  rename.bind(1, session).bind(2, track).bind(3, next_name).bind(4, next_role);
  TRY_VOID(rename.run());
  // An empty next_self still arrives as a set outer optional, so a seat given up here is written
  // as NULL and not left alone.
  TRY_VOID(bump_session(tx, session, at_ms, false, next_self));
  return Change{true, written.head};
}

Result<Change> apply(Connection& tx, const dv::VoiceSessionVersion& version, std::string_view track,
                     VoicePersonChoice person, std::int64_t at_ms, const da::AuditHead& head) {
  if (!dv::valid_track(track)) return std::unexpected(profile_conflict());
  const auto client = TRY(review_client(tx, version));
  if (!TRY(channel_speaker(tx, version.session_id, track))) return std::unexpected(profile_conflict());
  const auto who = TRY(names(tx, client));
  return apply_assignment(tx, version.session_id, who, track, person, at_ms, head);
}

Result<Change> apply_batch(Connection& tx, const dv::ReviewVoiceSpeakersInput& input, std::int64_t at_ms,
                           const da::AuditHead& head) {
  const auto& rows = input.rows;
  if (at_ms < 0 || rows.empty() || rows.size() > 64) return std::unexpected(profile_conflict());
  const auto client = TRY(review_client(tx, input.version));
  // Duplicate speaker ids are refused, because two rows for one track could contradict each other.
  // The set is also used below for the channel check.
  std::set<std::string> tracks;
  for (const auto& row : rows) {
    if (!dv::valid_track(row.speaker_id) || !tracks.insert(row.speaker_id).second) {
      return std::unexpected(profile_conflict());
    }
  }
  // Returns null for a track outside the batch, which is allowed for a merge target and for the
  // previous holder of the seat.
  const auto row_of = [&](const std::string& track) -> const dv::ReviewVoiceSpeakerRow* {
    for (const auto& row : rows) {
      if (row.speaker_id == track) return &row;
    }
    return nullptr;
  };
  std::vector<std::string> targets;
  for (const auto& row : rows) {
    if (!row.merge_into) continue;
    const auto* target_row = row_of(*row.merge_into);
    // A target may not itself be merged away. With A into B and B into C, A's lines would end up
    // on B or C depending on row order; refusing such chains lets the merges run in any order.
    if (*row.merge_into == row.speaker_id || !dv::valid_track(*row.merge_into) ||
        (target_row != nullptr && target_row->merge_into)) {
      return std::unexpected(WorkspaceError::conflict("Choose one speaker to merge into, not another merged speaker."));
    }
    if (std::ranges::find(targets, *row.merge_into) == targets.end()) targets.push_back(*row.merge_into);
  }
  const dv::ReviewVoiceSpeakerRow* clinician = nullptr;
  for (const auto& row : rows) {
    // The person on a row being merged is ignored, since that track ceases to exist. Several
    // voices can thus be marked as the clinician's as long as all but one are merged.
    if (row.merge_into || row.person != VoicePersonChoice::Therapist) continue;
    if (clinician != nullptr) {
      return std::unexpected(
          WorkspaceError::conflict("Only one speaker can be you. Merge the other voices into that speaker."));
    }
    clinician = &row;
  }
  for (const auto& track : tracks) {
    if (!TRY(channel_speaker(tx, input.version.session_id, track))) return std::unexpected(profile_conflict());
  }
  for (const auto& track : targets) {
    if (!TRY(channel_speaker(tx, input.version.session_id, track))) return std::unexpected(profile_conflict());
  }
  const auto who = TRY(names(tx, client));
  const std::string session = input.version.session_id.to_string();
  Change out{false, head};
  // Keeps the newest audit head in out.head, from which the next step starts, and remembers
  // whether any step changed something.
  const auto step = [&](Result<Change> done) -> Status {
    const auto change = TRY(std::move(done));
    out.changed = out.changed || change.changed;
    out.head = change.head;
    return {};
  };
  if (clinician != nullptr) {
    auto row = TRY(tx.prepare_or_error("SELECT self_speaker_id FROM sessions WHERE id=?1"));
    row.bind(1, session);
    if (TRY(row.next_row()) && !row.is_null(0)) {
      const std::string previous = row.text(0);
      // A previous holder that has its own row is left to that row, whose merge or assignment
      // deals with the seat. One outside the batch is demoted before the merges: its role becomes
      // Other, so target_takes_seat() then refuses it if it is also a merge target.
      if (previous != clinician->speaker_id && row_of(previous) == nullptr) {
        TRY_VOID(step(demote_self(tx, input.version.session_id, previous, at_ms, out.head)));
      }
    }
  }
  for (const auto& row : rows) {
    if (!row.merge_into) continue;
    bool own = false;
    if (const auto* target = row_of(*row.merge_into)) {
      // A target marked Client may receive the seat for a moment. If S1 holds it and is merged
      // into S2 as Client, S2 gets the seat here, and the assignment below sees that S2 holds it
      // and clears it.
      own = target->person != VoicePersonChoice::SomeoneElse;
    } else {
      own = TRY(target_takes_seat(tx, input.version, *row.merge_into));
    }
    TRY_VOID(step(merge_track(tx, input.version, *row.merge_into, row.speaker_id, own, at_ms, out.head)));
  }
  for (const auto& row : rows) {
    if (row.merge_into || row.person == VoicePersonChoice::Therapist) continue;
    TRY_VOID(step(apply_assignment(tx, input.version.session_id, who, row.speaker_id, row.person, at_ms, out.head)));
  }
  // The seat must change hands last. Suppose S1 holds it and the rows say S1 is someone else and
  // S2 is the clinician: if S2 went first, S1 would no longer hold the seat and would keep its
  // Therapist name and role.
  if (clinician != nullptr) {
    TRY_VOID(step(apply_assignment(tx, input.version.session_id, who, clinician->speaker_id,
                                   VoicePersonChoice::Therapist, at_ms, out.head)));
  }
  return out;
}

}  // namespace talvorin::vault::voice::review
