/*
 * Runs the voice operations by handing a lambda to the vault, which supplies the connection. Reads
 * go through `with_connection`, the client-voice switch through `with_write_connection`, and
 * skipping, enrolling and forgetting through `with_audited_transaction`, which also passes in the
 * audit head that those lambdas must advance. The lambdas check the caller's expectations first,
 * delegate the work to the profile, settings, removal and session readers and writers, and return
 * an error to refuse. Operations that change settings read them again at the end, so the caller
 * receives the state after the change.
 */
#include "vault/voice/store.hpp"

#include <algorithm>
#include <set>

#include "core/base/try.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/audited_write.hpp"
#include "vault/storage_upkeep.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/voice/profiles.hpp"
#include "vault/voice/removal.hpp"
#include "vault/voice/rules.hpp"
#include "vault/voice/session.hpp"
#include "vault/voice/settings.hpp"

namespace talvorin::vault::voice {
namespace {

namespace da = domain::audit;
namespace dv = domain::voice;

// The update adds 1 to the revision, so the largest accepted value is one below the signed 64-bit
// maximum: 9223372036854775806 can still become 9223372036854775807.
constexpr std::int64_t kLargestExpectedRevision = INT64_MAX - 1;

WorkspaceError setup_changed() { return WorkspaceError::conflict("Voice setup changed. Start the check again."); }

// SQLite counts a matched row as changed even when its value stays the same, so setting the flag
// twice succeeds. A count other than 1 means the single settings row is absent. With
// `bump_revision`, a settings save still holding the old revision is refused.
Status set_setup_skipped(Connection& tx, bool skipped, bool bump_revision) {
  auto update =
      TRY(tx.prepare_or_error(bump_revision ? "UPDATE workspace_settings SET voice_setup_skipped=?1,"
                                              "revision=revision+1 WHERE id=1"
                                            : "UPDATE workspace_settings SET voice_setup_skipped=?1 WHERE id=1"));
  TRY_VOID(update.bind(1, std::int64_t{skipped ? 1 : 0}).run());
  if (tx.changes() != 1) return std::unexpected(WorkspaceError::from_database_failure());
  return {};
}

}  // namespace

Result<dv::VoiceSetupState> voice_setup_state(Vault& vault, std::string_view fingerprint) {
  return vault.with_connection([&](Connection& db) { return setup_state(db, fingerprint); });
}

Result<dv::VoiceSetupState> skip_voice_setup(Vault& vault, std::string_view fingerprint) {
  return with_audited_transaction(vault, [&](Connection& tx, da::AuditHead& head) -> Result<dv::VoiceSetupState> {
    const std::int64_t now = now_unix_ms();
    TRY_VOID(set_setup_skipped(tx, true, false));
    if (now < 0) return std::unexpected(stored_error());
    // The event carries the head it follows, and the result must be stored back in `head` for the
    // transaction to see the new end of the chain.
    head = TRY(append_audit_event(tx, head, da::AuditEventKind::VoiceSetupSkipped, std::nullopt));
    return setup_state(tx, fingerprint);
  });
}

Result<std::optional<std::int64_t>> therapist_profile_revision(Vault& vault) {
  return vault.with_connection([](Connection& db) { return therapist_revision(db); });
}

Result<std::int64_t> save_therapist_enrollment(Vault& vault, dv::ProfileWrite write, std::string_view fingerprint,
                                               std::uint64_t close_generation, std::stop_token cancel) {
  // Enrollment is for the therapist only, so a write naming a client is refused, as is one made
  // with another voice model than the caller's.
  if (write.client_id || write.fingerprint != fingerprint) {
    return std::unexpected(WorkspaceError::validation("Check your voice again before saving it."));
  }
  write.written_at = now_unix_ms();
  // Evaluated anew at each call, so it notices a cancel or a close that happens while the
  // transaction runs.
  const auto current = [&] { return !cancel.stop_requested() && vault.close_generation() == close_generation; };
  return with_audited_transaction(vault, [&](Connection& tx, da::AuditHead& head) -> Result<std::int64_t> {
    if (!current()) return std::unexpected(setup_changed());
    // Exactly two samples are needed, both of enrollment origin; one sample, three, or a pair
    // including a session sample is a conflict.
    const bool two_enrollment_samples =
        write.samples.size() == 2 && std::ranges::all_of(write.samples, [](const dv::ProfileSample& sample) {
          return std::holds_alternative<dv::EnrollmentOrigin>(sample.origin);
        });
    if (!two_enrollment_samples) return std::unexpected(profile_conflict());
    // Copied out first because `write` is moved into `save_profile` on the next line and must not
    // be read afterwards.
    const std::int64_t at = write.written_at;
    const auto saved = TRY(save_profile(tx, std::move(write), nullptr));
    // Saving a voice ends the skipped state, in the same transaction as the profile.
    TRY_VOID(set_setup_skipped(tx, false, false));
    if (at < 0 || saved.id.is_nil()) return std::unexpected(stored_error());
    head = TRY(append_audit_object(tx, head, da::AuditEventKind::VoiceProfileEnrolled, saved.id.to_string()));
    // Checked a second time after the writes, so a cancel or close that arrived during them turns
    // the save into a refusal.
    if (!current()) return std::unexpected(setup_changed());
    return saved.revision;
  });
}

Result<dv::VoiceSettings> voice_settings(Vault& vault, std::string_view fingerprint) {
  return vault.with_connection([&](Connection& db) { return settings::read(db, fingerprint); });
}

Result<SettingsChange> save_voice_settings(Vault& vault, std::uint64_t expected_revision, bool client_voice_recognition,
                                           std::string_view fingerprint, std::uint64_t close_generation) {
  return vault.with_write_connection([&](Connection& tx) -> Result<SettingsChange> {
    if (vault.close_generation() != close_generation) {
      return std::unexpected(WorkspaceError::conflict("Unlock Talvorin before saving voice settings."));
    }
    const auto current = TRY(settings::read(tx, fingerprint));
    // The range is tested before the cast, so a huge unsigned value cannot turn negative and be
    // compared as such. With revision 7 stored, expecting 7 passes and leaves 8; a second save
    // still expecting 7 is a conflict.
    if (expected_revision < 1 || expected_revision > std::uint64_t(kLargestExpectedRevision) ||
        std::int64_t(expected_revision) != current.revision) {
      return std::unexpected(profile_conflict());
    }
    // Saving the value already stored changes nothing: the revision stays and no session is
    // reported.
    if (current.client_voice_recognition == client_voice_recognition) return SettingsChange{current, {}};
    {
      auto update = TRY(tx.prepare_or_error(
          "UPDATE workspace_settings SET client_voice_recognition=?1,revision=revision+1 WHERE id=1 AND revision=?2"));
      update.bind(1, std::int64_t{client_voice_recognition ? 1 : 0}).bind(2, std::int64_t(expected_revision));
      TRY_VOID(update.run());
      if (tx.changes() != 1) return std::unexpected(profile_conflict());
    }
    // Several profiles can affect one session; the set keeps each id once and in ascending order,
    // as `SettingsChange` promises.
    std::set<std::string> sessions;
    // Only switching off invalidates machine decisions, and only for client profiles; the
    // therapist's are left alone. Switching on reports no sessions.
    if (!client_voice_recognition) {
      std::vector<std::string> profiles;
      {
        // The ids are gathered first, so the invalidation writes do not run while this select is
        // still being stepped.
        auto select = TRY(tx.prepare_or_error("SELECT id FROM voice_profiles WHERE subject='client' ORDER BY id"));
        while (TRY(select.next_row())) {
          if (select.type(0) != SQLITE_TEXT) return std::unexpected(WorkspaceError::from_database_failure());
          profiles.push_back(select.text(0));
        }
      }
      for (const auto& profile : profiles) {
        const auto changed = TRY(invalidate_machine_decisions(tx, profile));
        sessions.insert(changed.begin(), changed.end());
      }
    }
    return SettingsChange{TRY(settings::read(tx, fingerprint)), {sessions.begin(), sessions.end()}};
  });
}

Result<SettingsChange> forget_voice_profile(Vault& vault, const dv::ForgetVoiceInput& input,
                                            std::string_view fingerprint, std::uint64_t close_generation) {
  auto forgotten = with_audited_transaction(vault, [&](Connection& tx, da::AuditHead& head) -> Result<SettingsChange> {
    if (vault.close_generation() != close_generation) {
      return std::unexpected(WorkspaceError::conflict("Unlock Talvorin before forgetting a voice."));
    }
    const std::int64_t now = now_unix_ms();
    // An absent client id means the therapist, whereas a nil one is refused. The upper bound keeps
    // the later cast to a signed revision exact.
    if ((input.client_id && input.client_id->is_nil()) || now < 0 || input.expected_profile_revision < 1 ||
        input.expected_profile_revision > std::uint64_t(INT64_MAX)) {
      return std::unexpected(profile_conflict());
    }
    const VoiceSubject subject{input.client_id};
    auto removed = TRY(forget_profile(tx, subject, std::int64_t(input.expected_profile_revision), now, head));
    head = removed.head;
    // Forgetting the therapist's voice marks setup as skipped and raises the settings revision;
    // forgetting a client's does neither.
    if (subject.is_therapist()) TRY_VOID(set_setup_skipped(tx, true, true));
    return SettingsChange{TRY(settings::read(tx, fingerprint)), std::move(removed.sessions)};
  });
  // Runs after the transaction call has returned, and only when the voice was forgotten.
  if (forgotten) scrub_journal(vault);
  return forgotten;
}

Result<dv::ClientVoiceStatus> client_voice_status(Vault& vault, const domain::Uuid& client_id,
                                                  std::string_view fingerprint) {
  if (client_id.is_nil()) return std::unexpected(WorkspaceError::validation("Choose an available client."));
  return vault.with_connection([&](Connection& db) -> Result<dv::ClientVoiceStatus> {
    {
      // Asked first so that a deleted or unknown client gets a not-found message;
      // `client_status::read` would answer the same case with a profile conflict.
      auto exists = TRY(db.prepare_or_error("SELECT EXISTS(SELECT 1 FROM clients WHERE id=?1 AND deleted_at IS NULL)"));
      exists.bind(1, client_id.to_string());
      if (!TRY(exists.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
      if (exists.integer(0) == 0) return std::unexpected(WorkspaceError::not_found("This client is unavailable."));
    }
    return client_status::read(db, client_id, fingerprint);
  });
}

Result<dv::VoiceSessionVersion> voice_session_version(Vault& vault, const domain::Uuid& session_id) {
  if (session_id.is_nil()) return std::unexpected(WorkspaceError::validation("Choose an available session."));
  return vault.with_connection([&](Connection& db) -> Result<dv::VoiceSessionVersion> {
    auto row =
        TRY(db.prepare_or_error("SELECT transcription_generation,transcript_revision,speaker_revision FROM sessions "
                                "WHERE id=?1 AND deleted_at IS NULL AND capture_mode IN ('recorded','uploaded')"));
    row.bind(1, session_id.to_string());
    // A session without a version is not one the page can reach for voices: a store fault.
    if (!TRY(row.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    // The columns are passed by position, so the select's order must stay generation, transcript
    // revision, speaker revision.
    return dv::VoiceSessionVersion{session_id, row.integer(0), row.integer(1), row.integer(2)};
  });
}

Result<dv::VoiceIdentityInput> voice_identity_input(Vault& vault, const dv::VoiceSessionVersion& version,
                                                    std::string_view fingerprint) {
  return vault.with_connection(
      [&](Connection& db) -> Result<dv::VoiceIdentityInput> { return session::snapshot(db, version, fingerprint); });
}

}  // namespace talvorin::vault::voice
