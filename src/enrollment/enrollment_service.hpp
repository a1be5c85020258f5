// EnrollmentService: the clinician's voice setup. Holds at most one setup run in memory (its
// id, the clinician's profile revision and the vault's close generation when it began),
// publishes the run's status to the page as "voice-enrollment", and answers the setup
// commands: reading and skipping the setup, beginning and abandoning a run.
//
// Thread contract: shared by reference counting; every member may be called from any
// thread. Lock order: `retire_lock_` before `operation_lock_`; `run_` is a short leaf lock,
// never held while the status sink is called. `retiring_` is read with acquire and written
// with release ordering.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/uuid.hpp"
#include "domain/voice/enrollment.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/records.hpp"
#include "engine/model_coordinator.hpp"
#include "ipc/workspace_error.hpp"
#include "vault/vault.hpp"

namespace talvorin::enrollment {

namespace dv = domain::voice;

// The voice check of a finished setup run; the native one needs no more than the engine.
class EnrollmentProcessor {
 public:
  virtual ~EnrollmentProcessor() = default;
  virtual Status require_available() = 0;
};

using StatusSink = std::function<void(const dv::EnrollmentStatus&)>;

class EnrollmentService {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<speech::ModelCoordinator> models;
    std::shared_ptr<EnrollmentProcessor> processor;
    StatusSink status_sink;
    dv::EnrollmentPolicy policy;
    std::string fingerprint;
  };
  static std::shared_ptr<EnrollmentService> create(Parts parts);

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
  };

  explicit EnrollmentService(Parts parts) : parts_(std::move(parts)) {}
  Status require_not_retiring() const;
  void publish();

  Parts parts_;
  std::mutex retire_lock_;
  std::mutex operation_lock_;
  mutable std::mutex run_;
  std::optional<Run> current_;
  std::atomic<bool> retiring_{false};
};

// "This voice setup has ended. Begin again to continue." (conflict)
WorkspaceError stale_setup();

}  // namespace talvorin::enrollment
