/*
 * Builds the input for a voice check from one exact version of a session, and later tells whether
 * that input still matches the database. The snapshot passes the header and consent checks first,
 * then gathers tracks, turns and profiles. The later check repeats the header and consent reads
 * and compares them, with the profiles, against what the snapshot recorded. Everything here only
 * reads, on the caller's connection, so a caller that writes on the strength of the check needs
 * both in one transaction.
 */
#include "vault/voice/session.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/base/try.hpp"
#include "domain/consent/consent_record.hpp"
#include "vault/consent/consent.hpp"
#include "vault/voice/profiles.hpp"
#include "vault/voice/rules.hpp"

namespace talvorin::vault::voice::session {

namespace {

namespace dv = domain::voice;

// 48 kHz frames become 16 kHz samples by thirds; the length must fit 32 bits.
constexpr std::int64_t kMinFrames = 3;
// Three times the largest 32-bit value plus the two frames that division drops: 12,884,901,887 / 3
// gives 4,294,967,295.
constexpr std::int64_t kMaxFrames = 12'884'901'887;

WorkspaceError conflict(const char* message) { return WorkspaceError::conflict(message); }
WorkspaceError unavailable() { return WorkspaceError::not_found("This session is unavailable."); }

constexpr double kRate = 16'000.0;

bool human(std::string_view method) { return method == "manual" || method == "confirmed"; }

// A track's settled person: a human decision wins over the roster role; machine decisions
// never settle a track.
Result<std::optional<dv::SpeakerIdentity>> settled(const Statement& row, bool own, const domain::Uuid& client) {
  using Person = std::optional<dv::SpeakerIdentity>;
  // The columns are those of the track query in `snapshot`: 2 role, 3 person, 4 client id, 5
  // method. The method is NULL when the left join found no decision for the track.
  const bool decided = row.type(5) != SQLITE_NULL;
  if (decided && human(row.text(5))) {
    const std::string person = row.text(3);
    const bool no_client = row.type(4) == SQLITE_NULL;
    if (person == "therapist" && no_client) return Person(dv::SpeakerIdentity::therapist());
    if (person == "unknown" && no_client) return Person(dv::SpeakerIdentity::unknown());
    // A human decision must name this session's own client; another client's id, or a person and
    // client id that don't fit together, counts as unreadable data and never falls back to the
    // role.
    if (person == "client" && !no_client && row.text(4) == client.to_string()) {
      return Person(dv::SpeakerIdentity::client(client));
    }
    return std::unexpected(stored_error());
  }
  const std::string role = row.text(2);
  // The session's own speaker is the clinician even while the role is unassigned; any role but
  // these two contradicts that and is an error.
  if (own) {
    if (role == "Therapist" || role == "Unassigned") return Person(dv::SpeakerIdentity::therapist());
    return std::unexpected(stored_error());
  }
  if (role == "Client") return Person(dv::SpeakerIdentity::client(client));
  // A therapist role on a track that isn't the session's own speaker doesn't make it the
  // clinician, so it settles as unknown.
  if (role == "Other" || role == "Therapist") return Person(dv::SpeakerIdentity::unknown());
  // Empty means nobody has settled the track, which differs from a track settled as unknown.
  if (role == "Unassigned") return Person{};
  return std::unexpected(stored_error());
}

}  // namespace

// Has three outcomes: the header, empty when any condition of the query fails, or an error when
// the version is malformed or the matched row holds impossible values. Empty doesn't say which
// condition failed; `require_header` works that out.
Result<std::optional<Header>> header(Connection& connection, const dv::VoiceSessionVersion& version) {
  if (!version.well_formed()) return std::unexpected(profile_conflict());
  auto row = TRY(connection.prepare_or_error(
      "SELECT c.id,m.id,m.revision,m.pcm_frames,m.sample_rate,t.id,w.revision,w.client_voice_recognition,"
      "s.self_speaker_id FROM sessions s JOIN clients c ON c.id=s.client_id JOIN media_objects m ON m.id=s.media_id "
      "JOIN transcripts t ON t.session_id=s.id AND t.origin='full' AND t.deleted_at IS NULL "
      "JOIN workspace_settings w ON w.id=1 "
      "WHERE s.id=?1 AND s.transcription_generation=?2 AND s.transcript_revision=?3 AND s.speaker_revision=?4 "
      "AND s.capture_mode IN ('recorded','uploaded') AND s.deleted_at IS NULL AND s.archived_at IS NULL "
      "AND c.deleted_at IS NULL AND c.recording_preference='allowed' AND m.deleted_at IS NULL"));
  row.bind(1, version.session_id.to_string());
  row.bind(2, version.generation);
  row.bind(3, version.transcript_revision);
  row.bind(4, version.speaker_revision);
  if (!TRY(row.next_row())) return std::optional<Header>{};
  const std::int64_t settings_revision = row.integer(6);
  const std::int64_t media_revision = row.integer(2);
  const std::int64_t frames = row.integer(3);
  if (settings_revision == 0 || media_revision < 1 || row.integer(4) != 48'000 || frames < kMinFrames ||
      frames > kMaxFrames) {
    return std::unexpected(stored_error());
  }
  const auto client_id = domain::Uuid::parse(row.text(0));
  const auto media_id = domain::Uuid::parse(row.text(1));
  if (!client_id || !media_id) return std::unexpected(stored_error());
  Header out;
  out.client_id = *client_id;
  out.media_id = *media_id;
  out.media_revision = media_revision;
  out.settings_revision = static_cast<std::uint64_t>(settings_revision);
  // One second of 48,000 frames becomes 16,000 samples. The bounds checked above make the result
  // at least 1 and keep the cast from overflowing.
  out.total_samples = static_cast<std::uint32_t>(frames / 3);
  out.transcript_id = row.text(5);
  out.client_voice_recognition = row.integer(7) != 0;
  if (row.type(8) != SQLITE_NULL) out.self_speaker_id = row.text(8);
  return std::optional<Header>(std::move(out));
}

Result<Header> require_header(Connection& connection, const dv::VoiceSessionVersion& version) {
  if (auto found = TRY(header(connection, version))) return std::move(*found);
  // Looks the session up by id alone, without the version, to find the reason for the empty
  // result. The order of the checks decides which message wins when several apply. With speaker
  // revision 4 in hand and 5 stored, each check passes and the caller is told to reload.
  auto row = TRY(connection.prepare_or_error(
      "SELECT s.archived_at IS NOT NULL,s.capture_mode,s.deleted_at IS NOT NULL,c.deleted_at IS NOT NULL,"
      "c.recording_preference,"
      "(SELECT count(*) FROM transcripts t WHERE t.session_id=s.id AND t.origin='full' AND t.deleted_at IS NULL),"
      "(SELECT count(*) FROM media_objects m WHERE m.id=s.media_id AND m.deleted_at IS NULL) "
      "FROM sessions s JOIN clients c ON c.id=s.client_id WHERE s.id=?1"));
  row.bind(1, version.session_id.to_string());
  if (!TRY(row.next_row())) return std::unexpected(unavailable());
  // A deleted session gets the same answer as one that was never there.
  if (row.integer(2) != 0) return std::unexpected(unavailable());
  if (row.integer(3) != 0) return std::unexpected(conflict("This client is unavailable."));
  if (row.text(1) == "notes") return std::unexpected(conflict("Notes-only sessions don't have speakers to review."));
  if (row.integer(0) != 0) return std::unexpected(conflict("Restore this session to review its speakers."));
  if (row.integer(5) == 0) return std::unexpected(conflict("Transcribe the session before reviewing speakers."));
  if (row.integer(6) == 0) {
    return std::unexpected(conflict("The recording is no longer available, so speakers can't be reviewed."));
  }
  // Everything is in order, so the version the caller holds is stale.
  if (row.text(4) == "allowed") return std::unexpected(profile_conflict());
  return std::unexpected(conflict("This client's recording preference doesn't allow speaker review."));
}

// Fails only when transcription consent is missing or a consent read fails. Refused voice
// recognition is not a failure: it comes back as `voice_allowed` false, and the callers decide
// what that means.
Result<Permissions> permissions(Connection& connection, const domain::Uuid& session_id, const domain::Uuid& client_id) {
  namespace dc = domain::consent;
  const std::string session = session_id.to_string();
  if (auto analysis = consent::require_scope(connection, session, dc::ConsentScope::TranscriptionAndAnalysis);
      !analysis) {
    if (analysis.error().code() == WorkspaceErrorCode::ConsentRequired) {
      return std::unexpected(
          WorkspaceError(WorkspaceErrorCode::ConsentRequired, "Speaker review needs consent for transcription."));
    }
    return std::unexpected(stored_error());
  }
  auto consent = consent::read_session(connection, session);
  if (!consent) return std::unexpected(stored_error());
  // Missing recording consent and a failed check both count as not allowed.
  const bool recording = consent::require_scope(connection, session, dc::ConsentScope::Recording).has_value();
  // Each participant's newest voice-recognition decision in this session.
  std::map<std::string, const dc::ConsentRecord*> newest;
  // The map points into `consent->records`, so it must not outlive `consent`. A participant's
  // first record finds a null entry; after that the higher sequence wins, whatever order the
  // records come in.
  for (const auto& record : consent->records) {
    if (record.scope != dc::ConsentScope::VoiceRecognition) continue;
    auto& held = newest[record.participant.key()];
    if (held == nullptr || held->sequence < record.sequence) held = &record;
  }
  // One participant's withdrawal stops voice recognition for the whole session. A grant at
  // sequence 2 followed by a withdrawal at 5 counts as withdrawn; a new grant at 8 lifts it.
  const bool withdrawn = std::ranges::any_of(
      newest, [](const auto& entry) { return entry.second->decision == dc::ConsentDecision::Withdrawn; });
  auto client = consent::client_voice_permission(connection, client_id.to_string());
  if (!client) return std::unexpected(stored_error());
  Permissions out;
  out.consent_revision = consent->revision;
  out.client_voice_sequence = client->sequence;
  out.client_voice_granted = client->granted;
  // A client at sequence 0 passes without a grant; at any other sequence the grant is required.
  out.voice_allowed = !withdrawn && recording && (client->granted || client->sequence == 0);
  return out;
}

Result<dv::VoiceIdentityInput> snapshot(Connection& connection, const dv::VoiceSessionVersion& version,
                                        std::string_view fingerprint) {
  const Header head = TRY(require_header(connection, version));
  const Permissions allowed = TRY(permissions(connection, version.session_id, head.client_id));
  dv::VoiceIdentityInput out;
  // Maps a stored channel to the index of its track in `out.tracks`, which the spans below use in
  // place of the raw channel.
  std::map<std::int64_t, std::uint64_t> track_of_channel;
  {
    // Valid channels are 0 to 63 without repeats, so a 65th row is bound to fail a check in the
    // loop. A channel whose speaker is deleted drops out of the join, and its turns are skipped
    // later.
    auto rows = TRY(connection.prepare_or_error(
        "SELECT c.channel,c.speaker_id,sp.role,d.person,d.client_id,d.method FROM transcript_channels c "
        "JOIN session_speakers sp ON sp.session_id=?1 AND sp.speaker_id=c.speaker_id AND sp.deleted_at IS NULL "
        "LEFT JOIN session_speaker_decisions d ON d.session_id=?1 AND d.generation=?2 AND d.track=c.speaker_id "
        "WHERE c.transcript_id=?3 ORDER BY c.channel LIMIT 65"));
    rows.bind(1, version.session_id.to_string());
    rows.bind(2, version.generation);
    rows.bind(3, head.transcript_id);
    while (TRY(rows.next_row())) {
      const std::int64_t channel = rows.integer(0);
      const std::string speaker = rows.text(1);
      if (channel < 0 || channel > 63 || !dv::valid_track(speaker) || track_of_channel.contains(channel)) {
        return std::unexpected(stored_error());
      }
      const auto person = TRY(settled(rows, head.self_speaker_id == speaker, head.client_id));
      auto same = std::ranges::find(out.tracks, speaker, &dv::VoiceSourceTrack::speaker_id);
      if (same != out.tracks.end()) {
        // A speaker owning several channels must be one person throughout.
        if (same->person != person) return std::unexpected(stored_error());
        // With channels 0, 1 and 2 owned by A, B and A, A becomes track 0 and B track 1, and
        // channel 2 maps back to track 0.
        track_of_channel[channel] = same->channel;
        continue;
      }
      if (out.tracks.size() == dv::kMaxTracks) return std::unexpected(stored_error());
      out.tracks.push_back({speaker, out.tracks.size(), person});
      track_of_channel[channel] = out.tracks.back().channel;
    }
  }
  {
    auto rows =
        TRY(connection.prepare_or_error("SELECT channel,start_sec,end_sec FROM transcript_turns WHERE transcript_id=?1 "
                                        "ORDER BY start_sec,end_sec LIMIT 500001"));
    rows.bind(1, head.transcript_id);
    const double length = double(head.total_samples) / kRate;
    std::size_t read = 0;
    while (TRY(rows.next_row())) {
      const double start = sqlite3_column_double(rows.handle(), 1);
      const double end = sqlite3_column_double(rows.handle(), 2);
      // Turns on skipped channels count towards the limit and must be valid too. The finite checks
      // are needed because NaN would pass every comparison here, and casting it to an integer
      // below is undefined.
      if (++read > dv::kMaxTurns || !std::isfinite(start) || !std::isfinite(end) || start > end || start < 0 ||
          end > length) {
        return std::unexpected(stored_error());
      }
      const auto track = track_of_channel.find(rows.integer(0));
      if (track == track_of_channel.end()) continue;
      // Rounds inward so a span never reaches outside its turn: 0.50003 s is sample 8000.48 and
      // starts at 8001, while 1.00004 s is 16000.64 and ends at 16000.
      const auto first = static_cast<std::uint32_t>(std::ceil(start * kRate));
      const auto last = static_cast<std::uint32_t>(std::floor(end * kRate));
      // A very short turn can round to nothing: 0.50003 to 0.50005 s gives first 8001 and last
      // 8000.
      if (first >= last) continue;
      out.spans.push_back({track->second, first, last});
    }
  }
  // A subject without a usable profile just leaves the list shorter. The client's is read only
  // while the workspace has client voice recognition on.
  if (auto own = TRY(read_profile(connection, dv::VoiceSubject::therapist(), fingerprint))) {
    out.profiles.push_back(std::move(*own));
  }
  if (head.client_voice_recognition) {
    if (auto client = TRY(read_profile(connection, dv::VoiceSubject::client(head.client_id), fingerprint))) {
      out.profiles.push_back(std::move(*client));
    }
  }
  out.client_voice_sequence = allowed.client_voice_sequence;
  out.client_voice_granted = allowed.client_voice_granted;
  out.consent_revision = allowed.consent_revision;
  out.version = version;
  out.client_id = head.client_id;
  out.media_id = head.media_id;
  out.media_revision = head.media_revision;
  out.settings_revision = head.settings_revision;
  out.total_samples = head.total_samples;
  // The snapshot still succeeds when voice recognition isn't allowed; only this flag goes off, and
  // `current` refuses such input while that lasts.
  out.client_voice_enabled = allowed.voice_allowed && head.client_voice_recognition;
  return out;
}

namespace {

// The subject's active profile (id, revision) under `consent_sequence`; none without one.
Result<std::optional<std::pair<std::string, std::int64_t>>> active_profile(
    Connection& connection, const dv::VoiceSubject& subject, std::string_view fingerprint,
    std::optional<std::int64_t> consent_sequence) {
  // `IS` lets a bound NULL match a stored NULL, which the clinician's rows need for the client id
  // and an absent consent sequence.
  auto row = TRY(connection.prepare_or_error(
      "SELECT id,revision FROM voice_profiles WHERE subject=?1 AND client_id IS ?2 AND fingerprint=?3 "
      "AND status='active' AND consent_sequence IS ?4"));
  bind_subject(row, subject, 1);
  row.bind(3, fingerprint);
  if (consent_sequence) {
    row.bind(4, *consent_sequence);
  } else {
    row.bind_null(4);
  }
  std::optional<std::pair<std::string, std::int64_t>> found;
  if (TRY(row.next_row())) found.emplace(row.text(0), row.integer(1));
  return found;
}

}  // namespace

// False means the input went stale, so its results must be dropped; an error means the check
// itself couldn't be completed.
Result<bool> current(Connection& connection, const dv::VoiceIdentityInput& input, std::string_view fingerprint) {
  const auto head = TRY(header(connection, input.version));
  if (!head) return false;
  // Not passed straight on as an error, because lost consent or a vanished session since the
  // snapshot is staleness. Other failures still go up.
  auto allowed = permissions(connection, input.version.session_id, input.client_id);
  if (!allowed) {
    const auto code = allowed.error().code();
    if (code == WorkspaceErrorCode::NotFound || code == WorkspaceErrorCode::Conflict ||
        code == WorkspaceErrorCode::ConsentRequired) {
      return false;
    }
    return std::unexpected(allowed.error());
  }
  // The snapshot's enabled flag combined permission with the workspace setting. Permission is
  // required first here, so comparing the flag with the setting alone is enough.
  if (!allowed->voice_allowed || head->client_id != input.client_id || head->media_id != input.media_id ||
      head->media_revision != input.media_revision || head->total_samples != input.total_samples ||
      head->settings_revision != input.settings_revision ||
      head->client_voice_recognition != input.client_voice_enabled ||
      allowed->consent_revision != input.consent_revision ||
      allowed->client_voice_granted != input.client_voice_granted ||
      allowed->client_voice_sequence != input.client_voice_sequence) {
    return false;
  }
  std::vector<std::pair<dv::VoiceSubject, std::optional<std::int64_t>>> subjects{{dv::VoiceSubject::therapist(), {}}};
  if (input.client_voice_enabled) {
    // Without a grant, the lookup matches only a client profile stored with no consent sequence.
    subjects.emplace_back(dv::VoiceSubject::client(input.client_id),
                          allowed->client_voice_granted ? std::optional(allowed->client_voice_sequence) : std::nullopt);
  }
  // Each subject must have the same profile at the same revision, or none on both sides. A profile
  // added, removed or replaced since the snapshot makes it stale, as does holding revision 3 when
  // 4 is stored.
  for (const auto& [subject, sequence] : subjects) {
    const auto stored = TRY(active_profile(connection, subject, fingerprint, sequence));
    const auto held = std::ranges::find(input.profiles, subject, &dv::VoiceProfile::subject);
    const bool has = held != input.profiles.end();
    if (!stored && !has) continue;
    if (!stored || !has || stored->first != held->id.to_string() || stored->second != held->revision) return false;
  }
  return true;
}

}  // namespace talvorin::vault::voice::session
