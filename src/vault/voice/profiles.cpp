/*
 * Keeps each voice profile as one profile row plus its sample rows, and turns them back into typed
 * values with checks on type and range. A save first validates the write, the subject's permission
 * and each session-based sample, and only then retires old evidence, updates the row and replaces
 * the samples. It finishes by reading the profile back through the same path other readers use, so
 * a result it returns has passed the read checks. The revision number ties the steps together: a
 * caller must name the revision it replaces, and a successful replacement stores the next one.
 */
#include "vault/voice/profiles.hpp"

#include <cmath>
#include <vector>

#include "core/base/try.hpp"
#include "domain/voice/spans.hpp"
#include "vault/row/blob_columns.hpp"
#include "vault/time_text.hpp"

namespace talvorin::vault::voice {
namespace {

namespace dv = domain::voice;

// The turn query's LIMIT must stay one above this value, so that a transcript with too many turns
// is seen and refused instead of being silently cut short.
constexpr std::size_t kMaxTurns = 500'000;

WorkspaceError database_error() { return WorkspaceError::from_database_failure(); }

// An INTEGER cell is accepted because SQLite converts it exactly as a number. NULL and text are
// refused here, since sqlite3_column_double would turn a NULL into 0.0 without any error.
Result<double> real(const Statement& stmt, int col) {
  const int type = stmt.type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(database_error());
  return sqlite3_column_double(stmt.handle(), col);
}

// The range is checked before the cast, because a stored 4294967296 would otherwise wrap to 0. A
// wrong column type gives a database error, a value out of range a stored-data error.
Result<std::uint32_t> stored_u32(const Statement& stmt, int col) {
  if (stmt.type(col) != SQLITE_INTEGER) return std::unexpected(database_error());
  const auto value = stmt.integer(col);
  if (value < 0 || value > std::int64_t(UINT32_MAX)) return std::unexpected(stored_error());
  return static_cast<std::uint32_t>(value);
}

Result<domain::Uuid> stored_uuid(const Statement& stmt, int col) {
  if (stmt.type(col) != SQLITE_TEXT) return std::unexpected(database_error());
  auto id = domain::Uuid::parse(stmt.text(col));
  if (!id) return std::unexpected(stored_error());
  return *id;
}

// Columns: id, vector, origin, clip, source_session_id, source_generation,
// source_speaker_revision, source_track, start_sample, end_sample, voiced_samples, rms_dbfs,
// clipped_samples, speakers.
Result<dv::ProfileSample> read_sample(const Statement& row) {
  if (row.type(1) != SQLITE_BLOB) return std::unexpected(database_error());
  std::vector<std::uint8_t> bytes = TRY(vault::row::blob(row, 1));
  auto vector = dv::VoiceVector::from_bytes(bytes);
  // The raw bytes are wiped before the result is tested, so the buffer of a rejected vector is
  // cleared as well.
  dv::wipe(bytes);
  if (!vector) return std::unexpected(stored_error());
  if (row.type(2) != SQLITE_TEXT) return std::unexpected(database_error());
  const std::string origin = row.text(2);
  std::variant<dv::EnrollmentOrigin, dv::SessionOrigin> source;
  if (origin == "enrollment") {
    if (row.type(3) != SQLITE_INTEGER) return std::unexpected(database_error());
    const auto clip = row.integer(3);
    // The clip must fit the uint8_t it is cast to; 256 would become clip 0.
    if (clip < 0 || clip > 255) return std::unexpected(stored_error());
    source = dv::EnrollmentOrigin{static_cast<std::uint8_t>(clip)};
  } else if (origin == "confirmed_session") {
    dv::SessionOrigin session;
    session.session_id = TRY(stored_uuid(row, 4));
    if (row.type(5) != SQLITE_INTEGER || row.type(6) != SQLITE_INTEGER || row.type(7) != SQLITE_TEXT) {
      return std::unexpected(database_error());
    }
    session.generation = row.integer(5);
    session.speaker_revision = row.integer(6);
    session.track = row.text(7);
    source = std::move(session);
  } else {
    return std::unexpected(stored_error());
  }
  const auto id = TRY(stored_uuid(row, 0));
  const auto start = TRY(stored_u32(row, 8));
  const auto end = TRY(stored_u32(row, 9));
  // This must come before the subtraction below: both values are unsigned, so a start of 10 and an
  // end of 5 would give a length of 4294967291 instead of a negative one.
  if (end <= start) return std::unexpected(stored_error());
  dv::SampleQuality quality;
  quality.voiced_samples = TRY(stored_u32(row, 10));
  quality.rms_dbfs = TRY(real(row, 11));
  quality.clipped_samples = TRY(stored_u32(row, 12));
  quality.speakers = TRY(stored_u32(row, 13));
  // The quality figures are judged against the length of the sample's own span, so they can only
  // be validated once both ends are known.
  if (!quality.validate(end - start)) return std::unexpected(stored_error());
  return dv::ProfileSample{id, std::move(*vector), std::move(source), start, end, quality};
}

// The session a confirmed sample names must still hold the confirmed speaker's clean speech.
Status check_session_sample(Connection& tx, const dv::ProfileSample& sample, const dv::SessionOrigin& source,
                            const VoiceSubject& subject) {
  const std::string session_id = source.session_id.to_string();
  std::int64_t duration = 0;
  {
    // The sample's generation and speaker revision must equal the session's current ones, so any
    // later transcription or change of attribution makes the sample unusable. The decision must
    // also be a human one for this same subject. `IS ?6` is needed because a subject without a
    // client binds NULL, which `=` would never match; the last condition then applies only to a
    // client, who must own the session.
    auto qualifies = TRY(tx.prepare_or_error(
        "SELECT s.duration_seconds FROM sessions s JOIN clients c ON c.id=s.client_id "
        "JOIN session_speaker_decisions d ON d.session_id=s.id AND d.generation=s.transcription_generation "
        "AND d.track=?2 "
        "WHERE s.id=?1 AND s.deleted_at IS NULL AND c.deleted_at IS NULL AND c.recording_preference='allowed' "
        "AND s.capture_mode IN ('recorded','uploaded') AND s.transcription_generation=?3 AND s.speaker_revision=?4 "
        "AND d.person=?5 AND d.client_id IS ?6 AND d.method IN ('manual','confirmed') "
        "AND (?6 IS NULL OR s.client_id=?6)"));
    qualifies.bind(1, session_id).bind(2, source.track).bind(3, source.generation).bind(4, source.speaker_revision);
    bind_subject(qualifies, subject, 5);
    if (!TRY(qualifies.next_row())) return std::unexpected(profile_conflict());
    if (qualifies.type(0) != SQLITE_INTEGER) return std::unexpected(database_error());
    duration = qualifies.integer(0);
  }
  // Bounding the seconds first keeps the multiplication below well inside 64 bits. The second
  // bound makes the sample total fit 32 bits: 268435 seconds gives 4294960000 and passes, while
  // 268436 gives 4294976000 and is refused.
  if (duration <= 0 || duration >= (std::int64_t{1} << 32)) return std::unexpected(profile_conflict());
  const std::int64_t total = duration * 16'000;
  if (total >= (std::int64_t{1} << 32)) return std::unexpected(profile_conflict());
  std::vector<dv::VoiceActivity> spans;
  // The LEFT JOIN keeps turns whose channel has no speaker assigned. Dropping them would hide
  // speech that may overlap the sample.
  auto turns = TRY(
      tx.prepare_or_error("SELECT t.channel, c.speaker_id, t.start_sec, t.end_sec FROM transcript_turns t "
                          "JOIN transcripts r ON r.id=t.transcript_id "
                          "LEFT JOIN transcript_channels c ON c.transcript_id=t.transcript_id AND c.channel=t.channel "
                          "WHERE r.session_id=?1 AND r.origin='full' AND r.deleted_at IS NULL LIMIT 500001"));
  turns.bind(1, session_id);
  std::size_t count = 0;
  while (TRY(turns.next_row())) {
    if (++count > kMaxTurns) return std::unexpected(profile_conflict());
    if (turns.type(0) != SQLITE_INTEGER) return std::unexpected(database_error());
    const auto channel = turns.integer(0);
    const double start = TRY(real(turns, 2));
    const double end = TRY(real(turns, 3));
    // Since no end may pass the session's duration, the rounded sample positions below stay within
    // the total and fit 32 bits. The finite test comes first because comparisons with NaN are
    // false and would let it through.
    if (channel < 0 || channel > 63 || !std::isfinite(start) || !std::isfinite(end) || start < 0 || start > end ||
        end > double(duration)) {
      return std::unexpected(profile_conflict());
    }
    // Rounding goes inward, so a span holds only samples that lie within its turn: a turn from
    // 0.50001 to 1.0 seconds covers 8000.16 to 16000 and becomes 8001 to 16000.
    const double first = std::ceil(start * 16'000.0);
    const double last = std::floor(end * 16'000.0);
    if (first == last) continue;
    if (first > last) return std::unexpected(profile_conflict());
    // Speakers are reduced to two numbers: 0 for the confirmed track, 1 for everybody else,
    // including channels with no speaker. The clean-span test below asks about speaker 0.
    const bool own = turns.type(1) == SQLITE_TEXT && turns.text(1) == source.track;
    spans.push_back({own ? 0u : 1u, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
  }
  // An absent answer is treated as a conflict, while a plain false gets its own message, because
  // the user can resolve that by choosing another passage.
  auto clean =
      dv::contains_clean_span(0, spans, sample.start_sample, sample.end_sample, static_cast<std::uint32_t>(total));
  if (!clean) return std::unexpected(profile_conflict());
  if (!*clean) {
    return std::unexpected(
        WorkspaceError::conflict("Choose clean speech from the confirmed speaker before learning this voice."));
  }
  return {};
}

// Adds one sample row; save_profile calls it after the old samples are gone. Columns that belong
// to the other kind of origin are bound to NULL, and read_sample expects the same two origin names
// that are written here.
Status insert_sample(Connection& tx, const std::string& profile_id, const dv::ProfileSample& sample,
                     std::int64_t at_ms) {
  auto insert = TRY(tx.prepare_or_error(
      "INSERT INTO voice_samples(id,profile_id,vector,origin,clip,source_session_id,source_generation,"
      "source_speaker_revision,source_track,start_sample,end_sample,created_at,voiced_samples,rms_dbfs,"
      "clipped_samples,speakers) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)"));
  // The vector is written out only after the statement has been prepared, so a failed prepare
  // returns with no vector bytes to wipe.
  std::vector<std::uint8_t> bytes(dv::kVectorBytes);
  sample.vector.write_bytes(std::span<std::uint8_t, dv::kVectorBytes>(bytes.data(), dv::kVectorBytes));
  insert.bind(1, sample.id.to_string()).bind(2, profile_id);
  vault::row::bind_blob(insert, 3, bytes);
  if (const auto* enrollment = std::get_if<dv::EnrollmentOrigin>(&sample.origin)) {
    insert.bind(4, std::string_view("enrollment")).bind(5, std::int64_t{enrollment->clip});
    insert.bind_null(6).bind_null(7).bind_null(8).bind_null(9);
  } else {
    const auto& source = std::get<dv::SessionOrigin>(sample.origin);
    insert.bind(4, std::string_view("confirmed_session")).bind_null(5);
    insert.bind(6, source.session_id.to_string())
        .bind(7, source.generation)
        .bind(8, source.speaker_revision)
        .bind(9, source.track);
  }
  insert.bind(10, std::int64_t{sample.start_sample})
      .bind(11, std::int64_t{sample.end_sample})
      .bind(12, at_ms)
      .bind(13, std::int64_t{sample.quality.voiced_samples});
  sqlite3_bind_double(insert.handle(), 14, sample.quality.rms_dbfs);
  insert.bind(15, std::int64_t{sample.quality.clipped_samples}).bind(16, std::int64_t{sample.quality.speakers});
  // The outcome is held rather than returned at once, so that the bindings and the buffer are
  // cleared after a failed insert too.
  auto ran = insert.run();
  // SQLite copied the bytes (SQLITE_TRANSIENT); the statement's copy goes with it below.
  sqlite3_clear_bindings(insert.handle());
  dv::wipe(bytes);
  return ran;
}

}  // namespace

// Returns none when no active row matches the fingerprint or the subject is not permitted, and an
// error when the stored data breaks a rule. A profile made with a different extractor therefore
// reads as absent, not as damaged.
Result<std::optional<VoiceProfile>> read_profile(Connection& connection, const VoiceSubject& subject,
                                                 std::string_view fingerprint) {
  if (!dv::valid_fingerprint(fingerprint)) {
    return std::unexpected(WorkspaceError::validation("Choose a verified voice extractor."));
  }
  std::string id_text;
  std::int64_t revision = 0;
  std::optional<std::int64_t> consent_sequence;
  {
    auto row =
        TRY(connection.prepare_or_error("SELECT id,fingerprint,revision,consent_sequence FROM voice_profiles "
                                        "WHERE subject=?1 AND client_id IS ?2 AND status='active' AND fingerprint=?3"));
    bind_subject(row, subject).bind(3, fingerprint);
    if (!TRY(row.next_row())) return std::optional<VoiceProfile>{};
    if (row.type(0) != SQLITE_TEXT || row.type(2) != SQLITE_INTEGER) return std::unexpected(database_error());
    id_text = row.text(0);
    revision = row.integer(2);
    if (!row.is_null(3)) {
      if (row.type(3) != SQLITE_INTEGER) return std::unexpected(database_error());
      consent_sequence = row.integer(3);
    }
  }
  // Permission is checked against the consent sequence stored with the profile, and before the
  // samples are queried, so no vector is loaded for a subject who is not permitted.
  if (!TRY(subject_is_permitted(connection, subject, consent_sequence))) return std::optional<VoiceProfile>{};
  const auto id = domain::Uuid::parse(id_text);
  if (!id) return std::unexpected(stored_error());
  VoiceProfile profile{*id, subject, std::string(fingerprint), revision, {}};
  // The column order must match the indexes used in read_sample. The LIMIT must stay above
  // kProfileCapacity, or an overfull profile would be cut to size and pass the count check below.
  auto samples = TRY(connection.prepare_or_error(
      "SELECT id,vector,origin,clip,source_session_id,source_generation,source_speaker_revision,source_track,"
      "start_sample,end_sample,voiced_samples,rms_dbfs,clipped_samples,speakers FROM voice_samples "
      "WHERE profile_id=?1 ORDER BY created_at,id LIMIT 7"));
  samples.bind(1, id_text);
  while (TRY(samples.next_row())) profile.samples.push_back(TRY(read_sample(samples)));
  // An active profile without samples counts as damaged data, which is why code that deletes
  // samples must also drop a profile it has emptied.
  if (profile.samples.empty() || profile.samples.size() > dv::kProfileCapacity || revision <= 0) {
    return std::unexpected(stored_error());
  }
  return std::optional<VoiceProfile>(std::move(profile));
}

// A first save carries no expected revision and stores revision 1; a replacement must name the
// current revision. Failures can come after rows have been written, so the caller must roll back
// its transaction on any error.
Result<VoiceProfile> save_profile(Connection& tx, ProfileWrite write, const ClientVoiceGrant* grant) {
  if (!write.validate()) {
    return std::unexpected(WorkspaceError::validation("Choose valid, confirmed voice samples before continuing."));
  }
  const VoiceSubject subject = write.subject();
  if (!TRY(subject_is_permitted(tx, subject, write.consent_sequence))) {
    return std::unexpected(WorkspaceError::conflict("Voice permission changed. Confirm it again before continuing."));
  }
  // Only a client's first profile needs the grant; a replacement relies on the permission check
  // above and the revision check below. The grant must come from this same connection and match
  // both the client and the consent sequence, so one obtained elsewhere or for an earlier consent
  // is refused.
  if (!write.expected_revision && !subject.is_therapist()) {
    if (!write.consent_sequence) return std::unexpected(profile_conflict());
    if (grant == nullptr || grant->transaction != &tx || grant->client_id != subject.client_id->to_string() ||
        grant->sequence != *write.consent_sequence) {
      return std::unexpected(
          WorkspaceError::conflict("Confirm voice recognition again before learning this client's voice."));
    }
  }
  // All session samples are checked before the first write. Enrollment samples have no session to
  // check and pass through.
  for (const auto& sample : write.samples) {
    if (const auto* source = std::get_if<dv::SessionOrigin>(&sample.origin)) {
      TRY_VOID(check_session_sample(tx, sample, *source, subject));
    }
  }
  std::string profile_id;
  std::int64_t revision = 1;
  std::int64_t created_at = write.written_at;
  {
    // The lookup ignores status and fingerprint, so an inactive row or one from another extractor
    // is found and reused under its own id. The caller must then know its revision even though
    // read_profile returned none for it.
    auto existing = TRY(
        tx.prepare_or_error("SELECT id,revision,created_at FROM voice_profiles WHERE subject=?1 AND client_id IS ?2"));
    bind_subject(existing, subject);
    if (TRY(existing.next_row())) {
      if (existing.type(0) != SQLITE_TEXT || existing.type(1) != SQLITE_INTEGER || existing.type(2) != SQLITE_INTEGER) {
        return std::unexpected(database_error());
      }
      // With revision 4 stored, a caller expecting 3 or expecting no profile at all is refused, so
      // a save cannot overwrite a change its caller has not seen. The reverse case, an expected
      // revision with no row, is refused below.
      if (!write.expected_revision || *write.expected_revision != existing.integer(1)) {
        return std::unexpected(profile_conflict());
      }
      profile_id = existing.text(0);
      if (!domain::Uuid::parse(profile_id)) return std::unexpected(stored_error());
      if (existing.integer(1) == INT64_MAX) return std::unexpected(profile_conflict());
      revision = existing.integer(1) + 1;
      created_at = existing.integer(2);
      // Refusing a write dated before the row's creation keeps updated_at from falling below
      // created_at.
      if (created_at > write.written_at) return std::unexpected(profile_conflict());
    } else if (write.expected_revision) {
      return std::unexpected(profile_conflict());
    }
  }
  // An empty id means no row was found. For an existing profile the evidence is retired before its
  // samples are replaced, and the sessions this reports are not passed on to the caller.
  if (!profile_id.empty()) {
    (void)TRY(retire_profile_evidence(tx, profile_id));
  } else {
    profile_id = random_uuid_v4();
  }
  {
    // The id decides between insert and update. On an update the subject, client and creation time
    // stay as they were, while consent, fingerprint, revision and status are replaced, which makes
    // an inactive row active again.
    auto upsert = TRY(tx.prepare_or_error(
        "INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,created_at,"
        "updated_at) VALUES(?1,?2,?3,?4,?5,'active',?6,?7,?8) ON CONFLICT(id) DO UPDATE SET "
        "consent_sequence=excluded.consent_sequence,fingerprint=excluded.fingerprint,status='active',"
        "revision=excluded.revision,updated_at=excluded.updated_at"));
    upsert.bind(1, profile_id);
    bind_subject(upsert, subject, 2);
    if (write.consent_sequence) {
      upsert.bind(4, *write.consent_sequence);
    } else {
      upsert.bind_null(4);
    }
    upsert.bind(5, write.fingerprint).bind(6, revision).bind(7, created_at).bind(8, write.written_at);
    TRY_VOID(upsert.run());
  }
  {
    // Samples are replaced as a whole, never merged: those not in this write are gone afterwards.
    auto clear = TRY(tx.prepare_or_error("DELETE FROM voice_samples WHERE profile_id=?1"));
    TRY_VOID(clear.bind(1, profile_id).run());
  }
  for (const auto& sample : write.samples) TRY_VOID(insert_sample(tx, profile_id, sample, write.written_at));
  // Reading back applies the permission, type, count and quality checks to what was really stored.
  // Finding none at this point is an error, since the row was just written as active.
  auto saved = TRY(read_profile(tx, subject, write.fingerprint));
  if (!saved) return std::unexpected(stored_error());
  return std::move(*saved);
}

// A usable profile wins over an earlier choice to skip. If the fingerprint changes, an enrolled
// clinician is no longer found and the stored skip setting decides; any integer other than 1 means
// setup is required.
Result<VoiceSetupState> setup_state(Connection& connection, std::string_view fingerprint) {
  if (TRY(read_profile(connection, VoiceSubject::therapist(), fingerprint))) return VoiceSetupState::Enrolled;
  auto skipped = TRY(connection.prepare_or_error("SELECT voice_setup_skipped FROM workspace_settings WHERE id=1"));
  if (!TRY(skipped.next_row()) || skipped.type(0) != SQLITE_INTEGER) return std::unexpected(database_error());
  return skipped.integer(0) == 1 ? VoiceSetupState::Skipped : VoiceSetupState::Required;
}

// Looks at the same unfiltered row as save_profile, so its result can serve as the expected
// revision even when read_profile finds no usable profile. None means that a first save is due.
Result<std::optional<std::int64_t>> therapist_revision(Connection& connection) {
  auto row = TRY(connection.prepare_or_error("SELECT revision FROM voice_profiles WHERE subject='therapist'"));
  if (!TRY(row.next_row())) return std::optional<std::int64_t>{};
  if (row.type(0) != SQLITE_INTEGER) return std::unexpected(database_error());
  return std::optional<std::int64_t>(row.integer(0));
}

}  // namespace talvorin::vault::voice
