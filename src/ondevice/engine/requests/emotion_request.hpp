// Mood classification on the engine worker: one batch of tokenized transcript windows scored
// by the emotion model (28 scores per window). Blocks the calling thread under the request
// lock; `cancel` ends any wait at once and takes the worker down.
#pragma once

#include <array>
#include <stop_token>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/mood/mood_windows.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

struct EmotionOutput {
  std::vector<std::array<float, 28>> rows;  // in window order
};

Result<EmotionOutput> classify_emotion(SidecarClient& client, const worker_codec::EmotionPaths& paths,
                                       const std::vector<domain::mood::TokenWindow>& windows, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
