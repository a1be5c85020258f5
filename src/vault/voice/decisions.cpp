/*
 * Stores who speaks on each track of a session, one row per session, generation and track. Human
 * decisions overwrite whatever is there and clear the machine's figures, while machine decisions
 * are checked against the snapshot they were made from and leave human rows untouched. Both
 * writers work in the caller's transaction and read the stored row first to tell a real change
 * from a repeat. A refusal can come after earlier writes of the same call, so the caller must roll
 * back on error.
 */
#include "vault/voice/decisions.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "core/base/try.hpp"
#include "vault/voice/removal.hpp"
#include "vault/voice/rules.hpp"
#include "vault/voice/voice_attribution.hpp"

namespace talvorin::vault::voice::attribution {
namespace {

namespace dv = domain::voice;
using Kind = dv::SpeakerIdentity::Kind;

// These words are written to the person column and compared with stored rows, so changing one
// would make existing rows look different.
std::string_view person_word(Kind kind) {
  switch (kind) {
    case Kind::Therapist:
      return "therapist";
    case Kind::Client:
      return "client";
    case Kind::Unknown:
      return "unknown";
  }
  return "unknown";
}

struct Stored {
  std::string person;
  std::optional<std::string> client_id;
  std::string method;
};

// No row gives an empty optional, not an error. A NULL client_id stays empty, so it compares equal
// to the empty client of a therapist or unknown decision.
Result<std::optional<Stored>> stored(Connection& connection, std::string_view session_id, std::int64_t generation,
                                     std::string_view track) {
  auto row = TRY(connection.prepare_or_error(
      "SELECT person,client_id,method FROM session_speaker_decisions WHERE session_id=?1 AND generation=?2 "
      "AND track=?3"));
  row.bind(1, session_id).bind(2, generation).bind(3, track);
  if (!TRY(row.next_row())) return std::optional<Stored>{};
  Stored out{row.text(0), std::nullopt, row.text(2)};
  if (!row.is_null(1)) out.client_id = row.text(1);
  return std::optional<Stored>(std::move(out));
}

// For an optional double this overload wins over the template below, whose cast to an integer
// would turn 0.83 into 0.
void bind_optional(Statement& stmt, int index, const std::optional<double>& value) {
  if (value) {
    sqlite3_bind_double(stmt.handle(), index, *value);
  } else {
    stmt.bind_null(index);
  }
}

template <class Int>
void bind_optional(Statement& stmt, int index, const std::optional<Int>& value) {
  if (value) {
    stmt.bind(index, static_cast<std::int64_t>(*value));
  } else {
    stmt.bind_null(index);
  }
}

}  // namespace

// Returns whether a row was written, with the audit head to continue from: the given one when
// nothing changed, otherwise the one that came back from removing samples.
Result<HumanWrite> write_human_decision(Connection& tx, std::string_view session_id, std::string_view track,
                                        Kind person, dv::DecisionKind method, std::int64_t at_ms,
                                        const domain::audit::AuditHead& head) {
  if (at_ms < 0 || (method != dv::DecisionKind::Manual && method != dv::DecisionKind::Confirmed)) {
    return std::unexpected(profile_conflict());
  }
  const auto ctx = TRY(context(tx, session_id));
  {
    auto speaker = TRY(tx.prepare_or_error(
        "SELECT 1 FROM session_speakers WHERE session_id=?1 AND speaker_id=?2 AND deleted_at IS NULL"));
    speaker.bind(1, session_id).bind(2, track);
    if (!TRY(speaker.next_row())) return std::unexpected(profile_conflict());
  }
  const std::string_view word = person_word(person);
  std::optional<std::string> client;
  if (person == Kind::Client) client = ctx.client_id;
  // Manual and confirmed count as equal here. Confirming a track already set to therapist by hand
  // writes nothing, and the row keeps "manual". A matching machine suggestion does not stop the
  // write, so the row becomes a human one.
  if (const auto before = TRY(stored(tx, session_id, ctx.generation, track))) {
    if (before->person == word && before->client_id == client &&
        (before->method == "manual" || before->method == "confirmed")) {
      return HumanWrite{false, head};
    }
  }
  // Stays empty for an unknown speaker, so no subject is named as the one to keep.
  std::optional<VoiceSubject> kept;
  if (person == Kind::Therapist) kept = VoiceSubject::therapist();
  if (person == Kind::Client) {
    const auto id = domain::Uuid::parse(ctx.client_id);
    // An unparsable client id is a fault in stored data, while an unparsable session id below is a
    // bad argument, hence the different errors.
    if (!id) return std::unexpected(stored_error());
    kept = VoiceSubject::client(*id);
  }
  const auto session = domain::Uuid::parse(session_id);
  if (!session) return std::unexpected(profile_conflict());
  const auto removed = TRY(remove_track_samples(tx, *session, track, kept, at_ms, head));
  // The machine columns are reset to NULL on conflict; otherwise a score and profile from an
  // earlier suggestion would stay attached to the human's choice.
  auto upsert = TRY(tx.prepare_or_error(
      "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(session_id,generation,track) DO UPDATE SET person=excluded.person,"
      "client_id=excluded.client_id,method=excluded.method,updated_at=excluded.updated_at,score=NULL,margin=NULL,"
      "profile_id=NULL,profile_revision=NULL,policy_version=NULL"));
  upsert.bind(1, session_id).bind(2, ctx.generation).bind(3, track).bind(4, word);
  if (client) {
    upsert.bind(5, *client);
  } else {
    upsert.bind_null(5);
  }
  upsert.bind(6, dv::as_str(method)).bind(7, at_ms);
  TRY_VOID(upsert.run());
  return HumanWrite{true, removed.head};
}

// Compares for inequality, so a stored revision on either side of the caller's counts as changed.
// A missing session is an error, not a change.
Result<bool> attribution_changed(Connection& connection, const domain::Uuid& session_id,
                                 std::int64_t speaker_revision) {
  auto row = TRY(connection.prepare_or_error("SELECT speaker_revision FROM sessions WHERE id=?1"));
  row.bind(1, session_id.to_string());
  if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return row.integer(0) != speaker_revision;
}

Status store_machine_decisions(Connection& tx, const dv::VoiceIdentityInput& snapshot,
                               const std::vector<dv::TrackDecision>& decisions, std::int64_t at_ms) {
  // Equal sizes, together with the lookup and duplicate test in the loop, mean each decision takes
  // its own track. With tracks A and B, decisions A and A fail at the second.
  if (at_ms < 0 || decisions.size() != snapshot.tracks.size()) return std::unexpected(profile_conflict());
  const std::string session = snapshot.version.session_id.to_string();
  // Gives the first matching profile, or null when there is none. The pointer refers into the
  // snapshot and is valid as long as the snapshot is.
  const auto profile_of = [&](Kind kind) -> const dv::VoiceProfile* {
    for (const auto& profile : snapshot.profiles) {
      if (kind == Kind::Therapist && profile.subject.is_therapist()) return &profile;
      if (kind == Kind::Client && profile.subject.client_id == snapshot.client_id) return &profile;
    }
    return nullptr;
  };
  std::set<std::string> seen;
  bool changed = false;
  for (const auto& d : decisions) {
    const auto track = std::ranges::find(snapshot.tracks, d.track, &dv::VoiceSourceTrack::speaker_id);
    if (track == snapshot.tracks.end() || !seen.insert(d.track).second) return std::unexpected(profile_conflict());
    // A track that already has a person in the snapshot must be given that same person back; it is
    // then skipped below without a write.
    if (track->person && *track->person != d.person) return std::unexpected(profile_conflict());
    if (d.method == dv::DecisionKind::Automatic) return std::unexpected(profile_conflict());
    // Scores must lie in -1 to 1 and margins in 0 to 2, and NaN or infinity is refused. Absent
    // values pass here; the method checks below decide whether they are required.
    if ((d.score && !(std::isfinite(*d.score) && std::abs(*d.score) <= 1.0)) ||
        (d.margin && !(std::isfinite(*d.margin) && *d.margin >= 0.0 && *d.margin <= 2.0))) {
      return std::unexpected(profile_conflict());
    }
    if (track->person) continue;
    std::optional<std::string> client;
    if (d.person.kind == Kind::Client) {
      if (d.person.client_id != snapshot.client_id) return std::unexpected(profile_conflict());
      client = snapshot.client_id.to_string();
    }
    const dv::VoiceProfile* profile = d.person.kind == Kind::Unknown ? nullptr : profile_of(d.person.kind);
    // An unknown decision may carry no figures at all, so its row cannot look like a scored match.
    if (d.method == dv::DecisionKind::Unknown) {
      if (d.score || d.margin || d.person.kind != Kind::Unknown || d.profile_revision || d.policy_version) {
        return std::unexpected(profile_conflict());
      }
    } else if (d.method == dv::DecisionKind::Suggested) {
      // A suggestion must rest on the profile revision in the snapshot: one computed from revision
      // 3 is refused if the snapshot holds revision 4. Margin may be absent.
      if (!d.score || !d.policy_version || *d.policy_version == 0 || profile == nullptr || !d.profile_revision ||
          *d.profile_revision != profile->revision) {
        return std::unexpected(profile_conflict());
      }
    } else {
      return std::unexpected(profile_conflict());
    }
    const std::string_view word = person_word(d.person.kind);
    const auto before = TRY(stored(tx, session, snapshot.version.generation, d.track));
    // Person, client and method decide whether this is a change. A new score for the same
    // suggestion is stored but does not raise the revisions.
    if (!before || before->person != word || before->client_id != client || before->method != dv::as_str(d.method)) {
      // A stored human decision is kept below, so it changes nothing.
      if (!before || (before->method != "manual" && before->method != "confirmed")) changed = true;
    }
    // The WHERE on the update keeps a manual or confirmed row as it is; the statement then
    // succeeds without altering anything.
    auto upsert = TRY(tx.prepare_or_error(
        "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,score,margin,"
        "profile_id,profile_revision,policy_version,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
        "ON CONFLICT(session_id,generation,track) DO UPDATE SET person=excluded.person,client_id=excluded.client_id,"
        "method=excluded.method,score=excluded.score,margin=excluded.margin,profile_id=excluded.profile_id,"
        "profile_revision=excluded.profile_revision,policy_version=excluded.policy_version,"
        "updated_at=excluded.updated_at WHERE session_speaker_decisions.method NOT IN ('manual','confirmed')"));
    upsert.bind(1, session).bind(2, snapshot.version.generation).bind(3, d.track).bind(4, word);
    if (client) {
      upsert.bind(5, *client);
    } else {
      upsert.bind_null(5);
    }
    upsert.bind(6, dv::as_str(d.method));
    bind_optional(upsert, 7, d.score);
    bind_optional(upsert, 8, d.margin);
    if (profile != nullptr) {
      upsert.bind(9, profile->id.to_string());
    } else {
      upsert.bind_null(9);
    }
    bind_optional(upsert, 10, d.profile_revision);
    bind_optional(upsert, 11, d.policy_version);
    upsert.bind(12, at_ms);
    TRY_VOID(upsert.run());
  }
  // Raised once per call however many tracks changed: three new rows take speaker_revision from 4
  // to 5. A repeat of the same decisions leaves it alone, so attribution_changed does not report a
  // difference for it.
  if (changed) {
    auto bump = TRY(
        tx.prepare_or_error("UPDATE sessions SET speaker_revision=speaker_revision+1,revision=revision+1 WHERE id=?1"));
    bump.bind(1, session);
    TRY_VOID(bump.run());
  }
  return {};
}

}  // namespace talvorin::vault::voice::attribution
