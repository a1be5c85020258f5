// The voice check of a finished setup run on the engine worker: each passage is diarised,
// measured and cut to its best span, the three spans are embedded together, the passages are
// assessed against the enrollment policy, and the first two become the clinician's samples.
// Blocking; one check at a time per caller. Passages and vectors are wiped when released.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "domain/voice/enrollment_rules.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/profile.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::enrollment {

namespace dv = domain::voice;

struct CheckingStage {
  enum class Kind { Queued, Passage, Comparing };
  Kind kind = Kind::Queued;
  std::size_t passage = 0;
};
using Progress = std::function<void(CheckingStage)>;
using Passages = std::array<dv::WipedFloats, dv::kPassages>;

class EnrollmentProcessor {
 public:
  virtual ~EnrollmentProcessor() = default;
  virtual Status require_available() = 0;
  virtual Result<std::vector<dv::ProfileSample>> process(const Passages& passages, std::stop_token cancel,
                                                         const Progress& progress) = 0;
};

// The voice model has no calibration: a voice check would be judged on unfounded thresholds, so
// setup is refused before any passage is recorded.
class UncalibratedEnrollmentProcessor final : public EnrollmentProcessor {
 public:
  Status require_available() override;
  Result<std::vector<dv::ProfileSample>> process(const Passages& passages, std::stop_token cancel,
                                                 const Progress& progress) override;
};

class NativeEnrollmentProcessor final : public EnrollmentProcessor {
 public:
  NativeEnrollmentProcessor(std::shared_ptr<ondevice::engine::ModelCoordinator> models, dv::EnrollmentPolicy policy,
                            std::string fingerprint)
      : models_(std::move(models)), policy_(std::move(policy)), fingerprint_(std::move(fingerprint)) {}
  Status require_available() override { return {}; }
  Result<std::vector<dv::ProfileSample>> process(const Passages& passages, std::stop_token cancel,
                                                 const Progress& progress) override;

 private:
  std::shared_ptr<ondevice::engine::ModelCoordinator> models_;
  dv::EnrollmentPolicy policy_;
  std::string fingerprint_;
};

// "Voice checking cancelled." (cancelled)
WorkspaceError checking_cancelled();

}  // namespace talvorin::services::enrollment
