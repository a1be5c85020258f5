// EnrollmentService: the clinician's voice setup. Holds at most one setup run in memory (its
// id, the clinician's profile revision and the vault's close generation when it began),
// publishes the run's status to the page as "voice-enrollment", and answers the setup
// commands: reading and skipping the setup, beginning and abandoning a run, and recording,
// stopping and listening to its three passages through its own capture worker, whose events
// one pump thread hands to `frame`.
//
// Thread contract: shared by reference counting; every member may be called from any
// thread. Each mutex guards the members listed under it (GUARDED_BY, checked by clang's
// build). Lock order: `retire_lock_` before `operation_lock_`; `run_`, `authorization_mutex_`,
// `check_mutex_` and a check's status lock are short leaf locks, never held while the status
// sink is called or a capture request waits. The pump takes only the leaf locks, so a command
// holding `operation_lock_` while it waits for a capture reply never blocks the handling of
// that reply. `retiring_` is read with acquire and written with release ordering.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/thread_annotations.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "ondevice/capture/capture_client.hpp"
#include "domain/uuid.hpp"
#include "domain/voice/enrollment.hpp"
#include "domain/voice/enrollment_rules.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/records.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "services/enrollment/enrollment_check.hpp"
#include <future>
#include "core/ipc/workspace_error.hpp"
#include "services/microphone/microphone_access.hpp"
#include "services/microphone/microphone_admission.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::enrollment {

namespace dv = domain::voice;

using StatusSink = std::function<void(const dv::EnrollmentStatus&)>;

class EnrollmentService {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<ondevice::engine::ModelCoordinator> models;
    std::shared_ptr<EnrollmentProcessor> processor;
    StatusSink status_sink;
    dv::EnrollmentPolicy policy;
    std::string fingerprint;
    std::shared_ptr<microphone::MicrophoneAdmission> microphone;
    ondevice::capture::ExecutableLookup worker;
  };
  static std::shared_ptr<EnrollmentService> create(Parts parts);
  ~EnrollmentService();

  Result<dv::EnrollmentStatus> record(const dv::EnrollmentClipInput& input);
  Result<dv::EnrollmentStatus> stop(const dv::EnrollmentCaptureInput& input);
  Status listen(const dv::EnrollmentClipInput& input);
  // Checks the three passages and saves the clinician's voice; a second call joins the check.
  Result<dv::EnrollmentSaved> finish(const dv::EnrollmentInput& input);
  // Before a recording starts elsewhere: a pending permission request ends, the capture stops.
  void cancel_authorization();
  Status abort_capture();

  Result<std::string> begin();
  Status skip(std::string_view enrollment_id);
  Result<dv::VoiceSetupState> skip_setup();
  Result<dv::VoiceSetupState> setup_state();
  std::optional<dv::EnrollmentStatus> snapshot() const;
  // The workspace is being locked or signed out: the run goes.
  Status release_workspace();

 private:
  struct Run {
    domain::Uuid id;
    std::optional<std::int64_t> profile_revision;
    std::uint64_t close_generation = 0;
    std::optional<dv::EnrollmentStatus> status;
    dv::EnrollmentSession session;
    std::chrono::steady_clock::time_point last_published{};
    std::optional<microphone::MicrophoneLease> lease;
    std::optional<domain::Uuid> capture;
    bool capture_failed = false;
    bool playing = false;
  };
  struct Authorization {
    std::stop_source token;
    domain::Uuid enrollment_id;
  };
  // One voice check: the run's passages are gone from the run, its outcome is shared.
  struct Check {
    // Set before the check is published in `check_`.
    domain::Uuid enrollment_id;
    std::stop_source token;
    // What the page sees of the check, and when it last went out.
    core::base::Mutex status_mutex;
    dv::EnrollmentStatus status GUARDED_BY(status_mutex);
    std::chrono::steady_clock::time_point last_published GUARDED_BY(status_mutex){};
    // Set before the check is published in `check_`.
    std::shared_future<Result<dv::EnrollmentSaved>> outcome;
  };
  struct CaptureIdentity {
    domain::Uuid run;
    domain::Uuid capture;
  };

  explicit EnrollmentService(Parts parts) : parts_(std::move(parts)) {}
  Status require_not_retiring() const;
  Status require_run(const domain::Uuid& id) const;
  void publish();
  static void pump(std::stop_token stop, std::weak_ptr<EnrollmentService> weak,
                   core::tasks::ChannelReceiver<ondevice::capture::CaptureMessage> messages);
  Status frame(const ondevice::worker_codec::Response& response, const std::vector<std::byte>& payload);
  std::optional<CaptureIdentity> capture_identity() const;
  bool fail(const CaptureIdentity& identity, const std::string& message);
  Status reset_capture() REQUIRES(operation_lock_);
  Status stop_playback() REQUIRES(operation_lock_);
  Status start_capture(const CaptureIdentity& identity) REQUIRES(operation_lock_);
  void checking_status(const std::shared_ptr<Check>& check, CheckingStage stage);
  std::shared_ptr<Check> current_check() const;
  void retire_check(const std::shared_ptr<Check>& check);
  // A capture request answered within 2 s (or by `deadline`), or the internal failure.
  Result<ondevice::worker_codec::Response> exchange(ondevice::worker_codec::Request request,
                                                    std::vector<std::byte> payload = {}) REQUIRES(operation_lock_);
  Result<ondevice::worker_codec::Response> exchange_by(std::chrono::steady_clock::time_point deadline,
                                                       ondevice::worker_codec::Request request,
                                                       std::vector<std::byte> payload = {}) REQUIRES(operation_lock_);

  Parts parts_;
  // Held by a skip or a release from start to end, so one retirement runs at a time.
  core::base::Mutex retire_lock_;
  // Held across each command's capture requests, so they come one at a time.
  core::base::Mutex operation_lock_;
  // The setup run.
  mutable core::base::Mutex run_;
  std::optional<Run> current_ GUARDED_BY(run_);
  std::atomic<bool> retiring_{false};
  // The microphone permission being asked for, for a retirement to cancel.
  core::base::Mutex authorization_mutex_;
  std::optional<std::shared_ptr<Authorization>> authorization_ GUARDED_BY(authorization_mutex_);
  // Set at creation, before the pump starts.
  std::shared_ptr<ondevice::capture::CaptureClient> capture_;
  std::unique_ptr<microphone::MicrophoneAccess> access_;
  // The voice check running.
  mutable core::base::Mutex check_mutex_;
  std::shared_ptr<Check> check_ GUARDED_BY(check_mutex_);
  std::jthread pump_;
};

// "This voice setup has ended. Begin again to continue." (conflict)
WorkspaceError stale_setup();

}  // namespace talvorin::services::enrollment
