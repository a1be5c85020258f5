// The background check of the compiled speech model cache: after the models are ready, the
// coordinator asks (on an idle engine, at the lowest class) whether the cache the speech
// receipt witnesses was lost and, when it was, prepares the transcription models again,
// yielding to any other on-device work. One check at a time, at most one start a minute,
// none for fifteen minutes after a failed repair.
#pragma once

#include <memory>
#include <stop_token>

#include "core/ipc/workspace_error.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::ondevice::provisioning {

void schedule_cache_check(const std::shared_ptr<engine::ModelCoordinator>& coordinator);
// Cancels a running check without waiting.
void cancel_cache_repair(engine::ModelCoordinator& coordinator);
// Cancels a running check and waits until it has ended.
void stop_cache_repair(engine::ModelCoordinator& coordinator);
// After an unlock: checks and downloads may start again at once.
void workspace_unlocked(engine::ModelCoordinator& coordinator);

// The repair itself, inside an engine attempt whose work token is `work`.
Status repair_speech_cache(engine::ModelCoordinator& coordinator, workflow::jobs::JobHandle job,
                           const engine::EngineLease& lease, std::stop_token task, std::stop_token work);

}  // namespace talvorin::ondevice::provisioning
