// VoiceIdentityService: the voice settings, a client's voice status and the changes of stored
// voices (the client-voice switch, forgetting a voice), under the recognition policy of the
// installed voice model. Every change of stored voice data holds the mutation lock for its
// whole run and raises the mutating flag, so that no voice work is admitted while it runs.
//
// Thread contract: shared by reference counting; every member may be called from any thread.
// Lock order: `mutation_` before `state_`; `state_` is held only for flag updates. Blocking:
// the reads and changes run vault work and must not be called on a thread that serves the
// window.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "domain/voice/policy.hpp"
#include "domain/voice/records.hpp"
#include "ipc/workspace_error.hpp"
#include "vault/vault.hpp"

namespace talvorin::voice_identity {

namespace dv = domain::voice;

// Told of each session whose speakers changed, so its searchable content is read again.
using SourceChanged = std::function<Status(std::string_view session_id)>;

class VoiceIdentityService {
 public:
  // Fails when the installed voice model has no calibration: recognition would be unfounded.
  static std::expected<std::shared_ptr<VoiceIdentityService>, dv::VoiceError> calibrated(
      std::shared_ptr<vault::Vault> vault, std::string fingerprint, SourceChanged source_changed);
  // The voice model has no calibration: the store's rules (settings, forgetting, consent) work,
  // and recognition refuses until a calibrated model is installed.
  static std::shared_ptr<VoiceIdentityService> uncalibrated(std::shared_ptr<vault::Vault> vault,
                                                            std::string fingerprint, SourceChanged source_changed);

  // Empty without a calibration: no speaker is ever named then.
  const std::optional<dv::CalibratedPolicy>& policy() const { return policy_; }
  const std::string& fingerprint() const { return fingerprint_; }

  Result<dv::VoiceSettings> settings();
  Result<dv::ClientVoiceStatus> client_status(const domain::Uuid& client_id);
  Result<dv::VoiceSettings> save_settings(const dv::SaveVoiceSettingsInput& input);
  Result<dv::VoiceSettings> forget(const dv::ForgetVoiceInput& input);

  // The workspace is being locked or signed out: no voice work is admitted until unlocked.
  void release_workspace();
  void workspace_unlocked();
  bool admits_work() const;

 private:
  VoiceIdentityService(std::shared_ptr<vault::Vault> vault, std::string fingerprint,
                       std::optional<dv::CalibratedPolicy> policy, SourceChanged source_changed);

  // The shape every change shares: the close generation read under access, then the change
  // on the blocking pool under the mutation lock, its changed sessions told to the index.
  template <class Change>
  Result<dv::VoiceSettings> mutate(std::string_view lost_message, Change change);

  std::shared_ptr<vault::Vault> vault_;
  std::string fingerprint_;
  std::optional<dv::CalibratedPolicy> policy_;
  SourceChanged source_changed_;
  std::mutex mutation_;
  mutable std::mutex state_;
  bool paused_ = false;
  bool mutating_ = false;
};

}  // namespace talvorin::voice_identity
