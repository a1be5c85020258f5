/*
 * Carries out a session's consent changes in a fixed order: validate, stop the recording or
 * analysis a withdrawal ends, store the changes, then tell the neighbours. A step that returns an
 * error ends the change there, so consent is not stored after a failed stop, but stops already
 * made are not undone here.
 */
#include "services/session_consent/session_consent_service.hpp"

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "domain/consent/consent_inputs.hpp"
#include "vault/consent/consent.hpp"

namespace talvorin::services::session_consent {

namespace dc = domain::consent;

std::shared_ptr<SessionConsentService> SessionConsentService::create(
    std::shared_ptr<vault::Vault> vault, std::shared_ptr<recording::RecordingService> recording,
    ConsentNeighbours neighbours) {
  return std::shared_ptr<SessionConsentService>(
      new SessionConsentService(std::move(vault), std::move(recording), std::move(neighbours)));
}

// The lambda holds a share of the service and its own copy of `input`, so the work does not depend
// on the caller's references.
Result<dc::SessionConsent> SessionConsentService::set(const dc::SetSessionConsentInput& input) {
  auto access = vault_->try_access();
  if (!access) return std::unexpected(access.error());
  // The held access keeps the workspace from locking until the change is done.
  return core::tasks::run_on_own_thread([self = shared_from_this(), input]() { return self->apply(input); },
                                        WorkspaceError::internal("The consent request stopped unexpectedly."));
}

Result<dc::SessionConsent> SessionConsentService::apply(const dc::SetSessionConsentInput& input) {
  std::lock_guard lock(lock_);
  // Comes before any stop, so that a request refused here leaves a running recording untouched.
  TRY(core::tasks::blocking([&] { return vault::consent::validate_session_consent(*vault_, input); }));

  bool withdraws_recording = false;
  bool withdraws_analysis = false;
  // These point into `input.changes` and are valid only while `input` lives. A participant with
  // two voice withdrawals is listed twice.
  std::vector<const dc::ConsentParticipant*> voice;
  for (const auto& change : input.changes) {
    if (change.decision != dc::ConsentDecision::Withdrawn) continue;
    withdraws_recording = withdraws_recording || change.scope == dc::ConsentScope::Recording;
    withdraws_analysis = withdraws_analysis || change.scope == dc::ConsentScope::TranscriptionAndAnalysis;
    if (change.scope == dc::ConsentScope::VoiceRecognition) voice.push_back(&change.participant);
  }

  const std::string session_id = input.session_id;
  if (withdraws_recording) {
    TRY_VOID(
        core::tasks::run_on_own_thread([rec = recording_, session_id] { return rec->finish_for_consent(session_id); },
                                       WorkspaceError::internal("The recording request stopped unexpectedly.")));
  }
  if (withdraws_analysis) {
    TRY_VOID(core::tasks::run_on_own_thread(
        [rec = recording_, session_id] { return rec->stop_analysis_for_consent(session_id); },
        WorkspaceError::internal("Live transcription could not be stopped.")));
  }
  const auto stored = TRY(core::tasks::blocking([&] { return vault::consent::set_session_consent(*vault_, input); }));
  // Reached only once the withdrawal is stored; if storing fails, no neighbour is told.
  if (withdraws_analysis && neighbours_.cancel_clinical_session) neighbours_.cancel_clinical_session(session_id);
  for (const auto* participant : voice) {
    if (!neighbours_.voice_consent_changed) break;
    // Whoever is neither the therapist nor a client counts as a guest. Withdrawals by a client and
    // then a guest make two calls, the first without a session and the second with this session's
    // id.
    const bool guest = !participant->is_therapist() && participant->as_client() == nullptr;
    neighbours_.voice_consent_changed(guest ? std::optional<std::string>(session_id) : std::nullopt);
  }
  return stored;
}

}  // namespace talvorin::services::session_consent
