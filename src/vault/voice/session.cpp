#include "vault/voice/session.hpp"

#include <algorithm>
#include <map>

#include "base/try.hpp"
#include "domain/consent_record.hpp"
#include "vault/consent.hpp"
#include "vault/voice/rules.hpp"

namespace talvorin::vault::voice::session {

namespace {

namespace dv = domain::voice;

// 48 kHz frames become 16 kHz samples by thirds; the length must fit 32 bits.
constexpr std::int64_t kMinFrames = 3;
constexpr std::int64_t kMaxFrames = 12'884'901'887;

WorkspaceError conflict(const char* message) { return WorkspaceError::conflict(message); }
WorkspaceError unavailable() { return WorkspaceError::not_found("This session is unavailable."); }

}  // namespace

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
  out.total_samples = static_cast<std::uint32_t>(frames / 3);
  out.transcript_id = row.text(5);
  out.client_voice_recognition = row.integer(7) != 0;
  if (row.type(8) != SQLITE_NULL) out.self_speaker_id = row.text(8);
  return std::optional<Header>(std::move(out));
}

Result<Header> require_header(Connection& connection, const dv::VoiceSessionVersion& version) {
  if (auto found = TRY(header(connection, version))) return std::move(*found);
  auto row = TRY(connection.prepare_or_error(
      "SELECT s.archived_at IS NOT NULL,s.capture_mode,s.deleted_at IS NOT NULL,c.deleted_at IS NOT NULL,"
      "c.recording_preference,"
      "(SELECT count(*) FROM transcripts t WHERE t.session_id=s.id AND t.origin='full' AND t.deleted_at IS NULL),"
      "(SELECT count(*) FROM media_objects m WHERE m.id=s.media_id AND m.deleted_at IS NULL) "
      "FROM sessions s JOIN clients c ON c.id=s.client_id WHERE s.id=?1"));
  row.bind(1, version.session_id.to_string());
  if (!TRY(row.next_row())) return std::unexpected(unavailable());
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
  const bool recording = consent::require_scope(connection, session, dc::ConsentScope::Recording).has_value();
  // Each participant's newest voice-recognition decision in this session.
  std::map<std::string, const dc::ConsentRecord*> newest;
  for (const auto& record : consent->records) {
    if (record.scope != dc::ConsentScope::VoiceRecognition) continue;
    auto& held = newest[record.participant.key()];
    if (held == nullptr || held->sequence < record.sequence) held = &record;
  }
  const bool withdrawn = std::ranges::any_of(
      newest, [](const auto& entry) { return entry.second->decision == dc::ConsentDecision::Withdrawn; });
  auto client = consent::client_voice_permission(connection, client_id.to_string());
  if (!client) return std::unexpected(stored_error());
  Permissions out;
  out.consent_revision = consent->revision;
  out.client_voice_sequence = client->sequence;
  out.client_voice_granted = client->granted;
  out.voice_allowed = !withdrawn && recording && (client->granted || client->sequence == 0);
  return out;
}

}  // namespace talvorin::vault::voice::session
