// The voice enrollment check on the engine worker: the passage the clinician read is
// diarised and its speaker turns checked against the passage. Blocks the calling thread
// under the request lock; the samples travel in a buffer wiped when released.
#pragma once

#include <stop_token>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/engine/requests/enrollment_turns.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

struct EnrollmentTimeline {
  std::vector<VoiceActivity> turns;
  std::uint64_t load_ms = 0;
  std::uint64_t diarize_ms = 0;
};

Result<EnrollmentTimeline> diarize_enrollment(SidecarClient& client, const worker_codec::ModelPaths& paths,
                                              const std::vector<float>& passage, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
