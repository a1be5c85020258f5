// SessionConsentService: records a session's consent changes and carries out what a
// withdrawal requires: withdrawing recording finishes the session's recording without a
// final transcription; withdrawing transcription and analysis stops the live transcription,
// drops the kept audio and cancels the session's jobs; withdrawing voice recognition stops
// the voice-identity work that concerns the participant. One change at a time (`lock_`); each
// change runs on a thread of its own so that a caller that stops waiting does not stop it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_record.hpp"
#include "services/recording/recording_service.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::session_consent {

struct ConsentNeighbours {
  // Cancels every job working on the session's clinical data and waits for them.
  std::function<void(const std::string& session_id)> cancel_clinical_session;
  // Told once per participant whose voice recognition is withdrawn: with the session for a
  // guest, without one for the therapist or a client; waits until the affected work stopped.
  std::function<void(std::optional<std::string> session_id)> voice_consent_changed;
};

class SessionConsentService : public std::enable_shared_from_this<SessionConsentService> {
 public:
  static std::shared_ptr<SessionConsentService> create(std::shared_ptr<vault::Vault> vault,
                                                       std::shared_ptr<recording::RecordingService> recording,
                                                       ConsentNeighbours neighbours);

  Result<domain::consent::SessionConsent> set(const domain::consent::SetSessionConsentInput& input);

 private:
  SessionConsentService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<recording::RecordingService> recording,
                        ConsentNeighbours neighbours)
      : vault_(std::move(vault)), recording_(std::move(recording)), neighbours_(std::move(neighbours)) {}
  Result<domain::consent::SessionConsent> apply(const domain::consent::SetSessionConsentInput& input);

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<recording::RecordingService> recording_;
  ConsentNeighbours neighbours_;
  std::mutex lock_;
};

}  // namespace talvorin::services::session_consent
