/*
 * Runs the reads and changes of stored voice data as blocking vault work, for one voice model
 * fingerprint. Reads go straight to the store, while both kinds of change pass through `mutate`,
 * which lets one run at a time and reports the sessions it touched. Two flags decide whether voice
 * work is admitted: one is up for the length of a change, the other from the release of the
 * workspace until it is unlocked.
 */
#include "voice_identity/voice_identity_service.hpp"

#include "base/try.hpp"
#include "tasks/blocking.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::voice_identity {

std::expected<std::shared_ptr<VoiceIdentityService>, dv::VoiceError> VoiceIdentityService::calibrated(
    std::shared_ptr<vault::Vault> vault, std::string fingerprint, SourceChanged source_changed) {
  // The policy is looked up before `fingerprint` is moved from. A failed lookup returns its error
  // and no service is built.
  auto policy = dv::suggestions_policy(fingerprint);
  if (!policy) return std::unexpected(policy.error());
  // The constructor is private, so `std::make_shared` could not reach it.
  return std::shared_ptr<VoiceIdentityService>(new VoiceIdentityService(std::move(vault), std::move(fingerprint),
                                                                        std::move(*policy), std::move(source_changed)));
}

std::shared_ptr<VoiceIdentityService> VoiceIdentityService::uncalibrated(std::shared_ptr<vault::Vault> vault,
                                                                         std::string fingerprint,
                                                                         SourceChanged source_changed) {
  return std::shared_ptr<VoiceIdentityService>(
      new VoiceIdentityService(std::move(vault), std::move(fingerprint), std::nullopt, std::move(source_changed)));
}

VoiceIdentityService::VoiceIdentityService(std::shared_ptr<vault::Vault> vault, std::string fingerprint,
                                           std::optional<dv::CalibratedPolicy> policy, SourceChanged source_changed)
    : vault_(std::move(vault)),
      fingerprint_(std::move(fingerprint)),
      policy_(std::move(policy)),
      source_changed_(std::move(source_changed)) {}

Result<dv::VoiceSettings> VoiceIdentityService::settings() {
  return tasks::blocking([this] { return vault::voice::voice_settings(*vault_, fingerprint_); });
}

Result<dv::ClientVoiceStatus> VoiceIdentityService::client_status(const domain::Uuid& client_id) {
  return tasks::blocking(
      [this, client_id] { return vault::voice::client_voice_status(*vault_, client_id, fingerprint_); });
}

template <class Change>
Result<dv::VoiceSettings> VoiceIdentityService::mutate(std::string_view lost_message, Change change) {
  std::uint64_t generation = 0;
  {
    // Access is held only while the generation is read, then given up before the work is queued.
    // The change thus carries the generation from the time of the call, however long it waits for
    // a thread or for `mutation_`.
    auto access = TRY(vault_->try_access());
    generation = vault_->close_generation();
  }
  return tasks::blocking_or(
      [this, generation, change = std::move(change)]() -> Result<dv::VoiceSettings> {
        std::lock_guard mutation(mutation_);
        {
          std::lock_guard state(state_);
          mutating_ = true;
        }
        // Lowers the flag on every way out, the early returns of TRY included. It is destroyed
        // before `mutation`, so the flag is down before the next change can take the mutex and
        // raise it again.
        struct Clear {
          VoiceIdentityService* service;
          ~Clear() {
            std::lock_guard state(service->state_);
            service->mutating_ = false;
          }
        } clear{this};
        // Asked for again because the first access ended with its block. This one is held until
        // the sessions have been reported.
        auto access = TRY(vault_->try_access());
        auto changed = TRY(change(generation));
        if (source_changed_) {
          for (const auto& session : changed.sessions) TRY_VOID(source_changed_(session));
        }
        return std::move(changed.settings);
      },
      [lost_message] { return WorkspaceError::internal(std::string(lost_message)); });
}

Result<dv::VoiceSettings> VoiceIdentityService::save_settings(const dv::SaveVoiceSettingsInput& input) {
  return mutate("Voice settings could not be saved.", [this, input](std::uint64_t generation) {
    return vault::voice::save_voice_settings(*vault_, input.expected_revision, input.client_voice_recognition,
                                             fingerprint_, generation);
  });
}

Result<dv::VoiceSettings> VoiceIdentityService::forget(const dv::ForgetVoiceInput& input) {
  return mutate("The voice could not be forgotten.", [this, input](std::uint64_t generation) {
    return vault::voice::forget_voice_profile(*vault_, input, fingerprint_, generation);
  });
}

void VoiceIdentityService::release_workspace() {
  // Waits for a running change to finish, so none is halfway through when this returns.
  std::lock_guard mutation(mutation_);
  std::lock_guard state(state_);
  paused_ = true;
}

void VoiceIdentityService::workspace_unlocked() {
  std::lock_guard state(state_);
  paused_ = false;
}

// A momentary answer: either flag may change as soon as the lock is released.
bool VoiceIdentityService::admits_work() const {
  std::lock_guard state(state_);
  return !paused_ && !mutating_;
}

}  // namespace talvorin::voice_identity
