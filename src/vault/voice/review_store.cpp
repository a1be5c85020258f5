/*
 * Runs the voice review and voice learning against the vault, giving each operation its own
 * connection or transaction. Reads return a view or a snapshot; writes come back later with that
 * version or snapshot and are checked again inside the transaction before anything is stored.
 * Callers also pass the close generation they started under, and a write refuses to go on if the
 * vault's value has since changed. In audited writes the head is passed by reference and must be
 * set to the last one produced, so that the chain continues from there.
 */
#include "vault/voice/review_store.hpp"

#include <atomic>

#include "core/base/try.hpp"
#include "domain/consent/consent_inputs.hpp"
#include "domain/voice/spans.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/audited_write.hpp"
#include "vault/consent/consent.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/voice/decisions.hpp"
#include "vault/voice/profiles.hpp"
#include "vault/voice/review.hpp"
#include "vault/voice/rules.hpp"
#include "vault/voice/session.hpp"

namespace talvorin::vault::voice {
namespace {

namespace dv = domain::voice;
namespace da = domain::audit;

WorkspaceError learning_stopped() { return WorkspaceError::cancelled("Voice learning stopped."); }

// A refusal that only rolls back: the snapshot went stale or the run stopped.
WorkspaceError stale_marker() { return WorkspaceError::cancelled("stale voice decisions"); }

// Shared by the whole process and atomic, so that grants made on different threads get different
// tokens. It is incremented before use, which makes the first token 1.
std::atomic<std::uint64_t> grant_tokens{0};

// The review still offers `input.speakerId` under the consent sequence it showed.
Result<dv::VoiceIdentityInput> learning_source(Connection& db, const dv::ConfirmClientVoiceInput& input,
                                               std::string_view fingerprint) {
  if (!input.consent_granted) return std::unexpected(profile_conflict());
  // The offer is worked out again from the database and not taken from the input. If the track,
  // the consent sequence or the offer itself has changed since the review was shown, the request
  // is a conflict.
  auto [view, snapshot] = TRY(review::read_with_source(db, input.version, fingerprint));
  if (!view.client_offer || view.client_offer->speaker_id != input.speaker_id ||
      std::uint64_t(view.client_offer->consent_sequence) != input.expected_consent_sequence) {
    return std::unexpected(profile_conflict());
  }
  return std::move(snapshot);
}

// Turns a confirmed offer into a stored profile inside one transaction. All checks on the snapshot
// and samples come before the first write; then consent is granted, the track is assigned to the
// client and the profile is saved, with the audit head passed from each step to the next.
Result<da::AuditHead> learn(Connection& tx, const StoreHooks& hooks, const dv::ConfirmClientVoiceInput& input,
                            const dv::VoiceIdentityInput& snapshot, std::vector<dv::ProfileSample> samples,
                            std::string_view fingerprint, std::int64_t at_ms, const da::AuditHead& head) {
  if (!input.consent_granted || input.version != snapshot.version ||
      input.expected_consent_sequence != std::uint64_t(snapshot.client_voice_sequence) || at_ms < 0 ||
      !snapshot.client_voice_enabled) {
    return std::unexpected(profile_conflict());
  }
  // Samples are prepared outside this transaction, so the snapshot may be out of date by now and
  // is compared with the database again.
  if (!TRY(session::current(tx, snapshot, fingerprint))) return std::unexpected(profile_conflict());
  if (samples.empty() || samples.size() > dv::kProfileCapacity) return std::unexpected(profile_conflict());
  const auto track = std::ranges::find(snapshot.tracks, input.speaker_id, &dv::VoiceSourceTrack::speaker_id);
  if (track == snapshot.tracks.end()) return std::unexpected(profile_conflict());
  // Every sample must come from this session, generation, speaker revision and track, and must lie
  // in a clean span of the track's channel. One bad sample refuses the whole set. Failing to work
  // out the spans is reported as bad stored data, while a sample outside them is a conflict.
  for (const auto& sample : samples) {
    const auto* source = std::get_if<dv::SessionOrigin>(&sample.origin);
    if (source == nullptr || source->session_id != snapshot.version.session_id ||
        source->generation != snapshot.version.generation ||
        source->speaker_revision != snapshot.version.speaker_revision || source->track != input.speaker_id) {
      return std::unexpected(profile_conflict());
    }
    const auto clean = dv::contains_clean_span(track->channel, snapshot.spans, sample.start_sample, sample.end_sample,
                                               snapshot.total_samples);
    if (!clean) return std::unexpected(stored_error());
    if (!*clean) return std::unexpected(profile_conflict());
  }
  const std::string session = snapshot.version.session_id.to_string();
  auto granted =
      consent::grant_client_voice_for_profile(tx, hooks, session, snapshot.client_voice_sequence, at_ms, head);
  if (!granted) return std::unexpected(profile_conflict());
  // The assignment starts from the head the consent grant returned. It may raise the session's
  // speaker revision, which is why the check of the samples against the snapshot's revision has to
  // happen earlier.
  auto applied =
      TRY(review::apply(tx, snapshot.version, input.speaker_id, dv::VoicePersonChoice::Client, at_ms, granted->head));
  da::AuditHead moved = applied.head;
  if (applied.changed) {
    moved = TRY(append_audit_object(tx, moved, da::AuditEventKind::TranscriptCorrected, session));
  }
  std::int64_t speaker_revision = 0;
  {
    auto row = TRY(tx.prepare_or_error("SELECT speaker_revision FROM sessions WHERE id=?1"));
    row.bind(1, session);
    if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    speaker_revision = row.integer(0);
  }
  // The samples still carry the snapshot's revision. If the assignment moved it from 4 to 5, they
  // must say 5 to match the session as it is now. The value is read back and not computed, because
  // an assignment that changed nothing leaves it at 4. The variant access cannot fail, as the loop
  // above accepted session origins only.
  for (auto& sample : samples) std::get<dv::SessionOrigin>(sample.origin).speaker_revision = speaker_revision;
  dv::ProfileWrite write;
  write.consent_sequence = granted->sequence;
  write.client_id = snapshot.client_id;
  write.fingerprint = std::string(fingerprint);
  write.samples = std::move(samples);
  write.written_at = at_ms;
  // Ties the profile write to this very transaction and to the consent sequence just granted. It
  // points to tx, so it must not outlive this call.
  const ClientVoiceGrant grant{&tx, ++grant_tokens, granted->client_id, granted->sequence};
  const auto saved = TRY(save_profile(tx, std::move(write), &grant));
  if (saved.id.is_nil()) return std::unexpected(stored_error());
  return append_audit_object(tx, moved, da::AuditEventKind::VoiceProfileEnrolled, saved.id.to_string());
}

// Hides the offer for this session, and on request also withdraws the client's consent to voice
// recognition. An offer must still exist, so a second dismissal of the same one is a conflict. A
// plain dismissal returns the head it was given, since it appends no audit event.
Result<da::AuditHead> dismiss(Connection& tx, const StoreHooks& hooks, const dv::DismissClientVoiceInput& input,
                              std::string_view fingerprint, std::int64_t at_ms, const da::AuditHead& head) {
  if (at_ms < 0) return std::unexpected(profile_conflict());
  auto [view, snapshot] = TRY(review::read_with_source(tx, input.version, fingerprint));
  if (!view.client_offer) return std::unexpected(profile_conflict());
  const std::string session = input.version.session_id.to_string();
  auto mark =
      TRY(tx.prepare_or_error("UPDATE sessions SET voice_enrollment_dismissed=1,revision=revision+1,"
                              "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ',?2/1000.0,'unixepoch') WHERE id=?1"));
  mark.bind(1, session).bind(2, at_ms);
  TRY_VOID(mark.run());
  if (!input.never_for_client) return head;
  namespace dc = domain::consent;
  const dc::ConsentChange withdraw{dc::ConsentParticipant::client(snapshot.client_id.to_string()),
                                   dc::ConsentScope::VoiceRecognition, dc::ConsentDecision::Withdrawn};
  auto written = consent::write(tx, hooks, dc::SetSessionConsentInput{session, snapshot.consent_revision, {withdraw}},
                                at_ms, head);
  if (!written) return std::unexpected(profile_conflict());
  return written->head;
}

}  // namespace

Result<dv::SessionVoiceView> session_voice_view(Vault& vault, const domain::Uuid& session_id,
                                                std::string_view fingerprint) {
  if (session_id.is_nil()) return std::unexpected(WorkspaceError::validation("Choose an available session."));
  // The version is read on the same connection as the view, so the caller needs only the session
  // id. The three columns fill the version by position, and their order in the query must stay as
  // it is.
  return vault.with_connection([&](Connection& db) -> Result<dv::SessionVoiceView> {
    auto row =
        TRY(db.prepare_or_error("SELECT transcription_generation,transcript_revision,speaker_revision FROM sessions "
                                "WHERE id=?1"));
    row.bind(1, session_id.to_string());
    if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::not_found("This session is unavailable."));
    const dv::VoiceSessionVersion version{session_id, row.integer(0), row.integer(1), row.integer(2)};
    return review::read(db, version, fingerprint);
  });
}

// Stores machine decisions if the snapshot still matches the session. False means that the run was
// stopped or went stale, which is expected; real failures stay errors.
Result<bool> save_voice_decisions(Vault& vault, const dv::VoiceIdentityInput& snapshot,
                                  const std::vector<dv::TrackDecision>& decisions, std::string_view fingerprint,
                                  std::uint64_t close_generation, std::stop_token cancel) {
  const auto holds = [&] { return !cancel.stop_requested() && vault.close_generation() == close_generation; };
  auto saved = vault.with_write_connection([&](Connection& tx) -> Result<bool> {
    if (!holds()) return std::unexpected(stale_marker());
    const std::int64_t now = now_unix_ms();
    if (!TRY(session::current(tx, snapshot, fingerprint))) return std::unexpected(stale_marker());
    TRY_VOID(attribution::store_machine_decisions(tx, snapshot, decisions, now));
    // Checked a second time because a stop or a closing of the vault can happen while the
    // decisions are being written. Returning an error here, and not false, keeps the callback from
    // ending as a success.
    if (!holds()) return std::unexpected(stale_marker());
    return true;
  });
  // Both kinds of refusal use the same marker, so one comparison turns them into false and lets
  // other errors through.
  if (!saved && saved.error() == stale_marker()) return false;
  return saved;
}

Result<bool> review_voice_speakers(Vault& vault, const dv::ReviewVoiceSpeakersInput& input,
                                   std::uint64_t close_generation) {
  return with_audited_transaction(vault, [&](Connection& tx, da::AuditHead& head) -> Result<bool> {
    if (vault.close_generation() != close_generation) {
      return std::unexpected(WorkspaceError::conflict("Unlock Talvorin before reviewing speakers."));
    }
    const auto applied = TRY(review::apply_batch(tx, input, now_unix_ms(), head));
    head = applied.head;
    // A batch adds one correction event however many rows it held, and none if nothing changed.
    // The head is taken over in either case, before the event is appended to it.
    if (applied.changed) {
      head = TRY(
          append_audit_object(tx, head, da::AuditEventKind::TranscriptCorrected, input.version.session_id.to_string()));
    }
    return applied.changed;
  });
}

Result<dv::VoiceIdentityInput> client_voice_enrollment_source(Vault& vault, const dv::ConfirmClientVoiceInput& input,
                                                              std::string_view fingerprint) {
  return vault.with_connection([&](Connection& db) { return learning_source(db, input, fingerprint); });
}

// Second half of learning: it takes the snapshot from client_voice_enrollment_source() and the
// samples made from it. The result tells whether the speaker attribution moved on from the
// caller's revision, not whether a profile was saved; failing to save is an error.
Result<bool> commit_client_voice(Vault& vault, const dv::ConfirmClientVoiceInput& input,
                                 const dv::VoiceIdentityInput& snapshot, std::vector<dv::ProfileSample> samples,
                                 std::string_view fingerprint, std::uint64_t close_generation, std::stop_token cancel) {
  const auto holds = [&] { return !cancel.stop_requested() && vault.close_generation() == close_generation; };
  return with_audited_transaction(vault, [&](Connection& tx, da::AuditHead& head) -> Result<bool> {
    if (!holds()) return std::unexpected(learning_stopped());
    head = TRY(learn(tx, vault.hooks(), input, snapshot, std::move(samples), fingerprint, now_unix_ms(), head));
    // Learning may have been stopped while the profile was written, so the condition is tested
    // again before the callback succeeds.
    if (!holds()) return std::unexpected(learning_stopped());
    return attribution::attribution_changed(tx, input.version.session_id, input.version.speaker_revision);
  });
}

Result<bool> dismiss_client_voice(Vault& vault, const dv::DismissClientVoiceInput& input, std::string_view fingerprint,
                                  std::uint64_t close_generation) {
  return with_audited_transaction(vault, [&](Connection& tx, da::AuditHead& head) -> Result<bool> {
    if (vault.close_generation() != close_generation) {
      return std::unexpected(WorkspaceError::conflict("Unlock Talvorin before saving this choice."));
    }
    head = TRY(dismiss(tx, vault.hooks(), input, fingerprint, now_unix_ms(), head));
    // As with learning, the result is about the attribution relative to the caller's revision.
    // False does not mean that the dismissal failed.
    return attribution::attribution_changed(tx, input.version.session_id, input.version.speaker_revision);
  });
}

}  // namespace talvorin::vault::voice
