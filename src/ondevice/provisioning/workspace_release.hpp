// Releasing the workspace's on-device work (lock and sign-out): the download paused,
// preparation aborted, the background tasks stopped and waited for, the worker interrupted;
// a fresh preparation-abort token only when every step succeeded. Also the step that records
// a measured engine load in the speech receipt after a transcription.
#pragma once

#include <filesystem>
#include <memory>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/worker_codec/responses.hpp"

namespace talvorin::ondevice::provisioning {

Status release_workspace(engine::ModelCoordinator& coordinator);

// On the blocking pool: the load is recorded when the receipt names the current profile.
Status record_engine_load(const std::filesystem::path& receipt_folder, const worker_codec::LoadTimings& load);

}  // namespace talvorin::ondevice::provisioning
