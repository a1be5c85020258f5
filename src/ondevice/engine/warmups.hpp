// The recording and dictation warm-ups: the live or dictation models loaded ahead of use,
// only when the engine is idle at the moment they are asked for (never queued), as a
// visible background job. Once started nothing preempts them; only the coordinator's
// shutdown and the release of the workspace interrupt the worker under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "domain/recording/recording_snapshot.hpp"
#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::ondevice::engine {

void ensure_recording_ready(const std::shared_ptr<ModelCoordinator>& coordinator);
domain::recording::LivePreparation recording_preparation(ModelCoordinator& coordinator);
Status stop_recording_warmup(ModelCoordinator& coordinator);

void ensure_dictation_ready(const std::shared_ptr<ModelCoordinator>& coordinator);
// A warm-up that has not started is retired; either way the caller gets the warm-up's state
// and lease-number cells to follow one that runs.
using DictationWarmupCells =
    std::pair<std::shared_ptr<std::atomic<std::uint8_t>>, std::shared_ptr<std::atomic<std::uint64_t>>>;
std::optional<DictationWarmupCells> retire_queued_dictation_warmup(ModelCoordinator& coordinator);
Status stop_dictation_warmup(ModelCoordinator& coordinator);

}  // namespace talvorin::ondevice::engine
