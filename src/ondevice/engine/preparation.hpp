// Preparing on-device models on the engine worker: the executor every preparation runs
// under (which decides when the worker is interrupted), the per-capability work, and
// `prepare_profile`, which admits, runs and records one capability of a provisioning run.
// Everything blocks the calling thread; cancellation is by stop tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>

#include "core/ipc/workspace_error.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "ondevice/engine/requests/knowledge_reranker.hpp"
#include "ondevice/engine/requests/knowledge_request.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/models/preparation_receipts.hpp"
#include "ondevice/engine/requests/summary_request.hpp"
#include "ondevice/engine/requests/voice_request.hpp"

namespace talvorin::ondevice::engine {

inline constexpr const char* kPreparationCancelled = "On-device preparation cancelled.";
inline constexpr const char* kSetupPaused = "On-device model setup paused.";

// The job text for a stage the worker reports, and the stage the lease records for it.
std::string_view stage_job_text(worker_codec::EngineStage stage);
std::optional<TranscriptionStage> stage_on_lease(worker_codec::EngineStage stage);
// Sets the job's stage (no progress, no detail) and, where it has one, the lease's stage.
SidecarClient::StageCallback preparation_stage_callback(workflow::jobs::JobHandle job, const EngineLease* lease);

// Runs `work(stop_token)` (a Result<T>) for a preparation. `interrupting` tokens (the
// coordinator's lifetime, the preparation-abort token and, for profiles, the lease) stop
// the work and take the worker down; the caller's own token only turns a finished
// preparation into a cancellation, so a loaded model stays loaded.
template <class Work>
auto execute_preparation(ModelCoordinator& coordinator, std::stop_token caller,
                         std::initializer_list<std::stop_token> interrupting, Work&& work)
    -> std::invoke_result_t<Work&, std::stop_token> {
  using R = std::invoke_result_t<Work&, std::stop_token>;
  const auto cancelled = [] { return R(std::unexpected(WorkspaceError::cancelled(kPreparationCancelled))); };
  const auto interrupted = [&] {
    return std::ranges::any_of(interrupting, [](const std::stop_token& t) { return t.stop_requested(); });
  };
  if (caller.stop_requested() || interrupted()) return cancelled();
  std::stop_source abandon;
  std::optional<R> result;
  {
    struct Stop {
      std::stop_source* target;
      void operator()() noexcept { target->request_stop(); }
    };
    std::vector<std::unique_ptr<std::stop_callback<Stop>>> links;
    for (const auto& token : interrupting)
      links.push_back(std::make_unique<std::stop_callback<Stop>>(token, Stop{&abandon}));
    result.emplace(std::invoke(work, abandon.get_token()));
  }
  if (interrupted()) {
    if (auto reaped = coordinator.sidecar().interrupt_and_reap(); !reaped) return R(std::unexpected(reaped.error()));
    return cancelled();
  }
  if (!*result) return std::move(*result);
  if (caller.stop_requested()) return cancelled();
  return std::move(*result);
}

struct PreparedTranscription {
  SidecarClient::PreparedEngine engine;  // the first reply, with both preparations' times added
};
struct PreparedSearch {
  KnowledgeOutput embedding;
  KnowledgeRerankOutput rerank;
};
using PreparedCapability = std::variant<PreparedTranscription, worker_codec::EmotionPreparation, SummaryGeneration,
                                        PreparedSearch, VoiceOutput>;

std::uint64_t last_load_ms(const PreparedCapability& prepared);
// What the receipt keeps or checks of a preparation.
models::receipts::PreparedCapability receipt_outcome(const PreparedCapability& prepared);
// The capability's current preparation inputs; the speech and mood inputs record the digest of
// the worker this coordinator starts. Blocking.
Result<models::receipts::CapabilityPreparation> current_preparation(ModelCoordinator& coordinator,
                                                                    ModelCapability capability);

// Both speech preparations, which must agree on their compute units.
Result<SidecarClient::PreparedEngine> prepare_transcription_setup(ModelCoordinator& coordinator,
                                                                  const SidecarClient::StageCallback& on_stage,
                                                                  std::stop_token caller, std::stop_token work);

// One capability's worker work, under the work token of its attempt.
Result<PreparedCapability> prepare_capability_work(ModelCoordinator& coordinator, ModelCapability capability,
                                                   const SidecarClient::StageCallback& on_stage, std::stop_token caller,
                                                   std::stop_token work);

// Prepares one capability of a provisioning run: admission at class 10, the work, the
// receipt and the ready mark.
Status prepare_profile(const std::shared_ptr<ModelCoordinator>& coordinator, ModelCapability capability,
                       const models::receipts::CapabilityPreparation& preparation, std::stop_token caller);

}  // namespace talvorin::ondevice::engine
