/*
 * Validates a recorded passage, has the worker diarise it in one exchange, and converts the reply
 * into checked sample spans. A failed exchange and an unusable timeline give the caller the same
 * message; the rule a timeline broke goes to the log.
 */
#include "ondevice/engine/requests/enrollment_diarizer.hpp"

#include <cmath>

#include "ondevice/engine/requests/exchange_support.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

namespace {

using worker_codec::WipedBytes;

// Samples from -1.0 to 1.0 inclusive pass; a single one outside, such as 1.2, or a NaN rejects the
// whole passage before the worker is involved.
bool valid_passage(const std::vector<float>& passage) {
  if (passage.empty() || passage.size() > kMaxEnrollmentPromptSamples) return false;
  return std::ranges::all_of(passage, [](float s) { return std::isfinite(s) && std::fabs(s) <= 1.0F; });
}

}  // namespace

Result<EnrollmentTimeline> diarize_enrollment(SidecarClient& client, const worker_codec::ModelPaths& paths,
                                              const std::vector<float>& passage, std::stop_token cancel) {
  if (!valid_passage(passage)) {
    return std::unexpected(WorkspaceError::validation("Record a valid passage before checking your voice."));
  }
  // Owned by this function's scope, so every return below, including cancellation and failure,
  // releases the encoded samples.
  WipedBytes payload{worker_codec::encode_samples(passage)};
  client.begin_request();
  client.release_speech_beliefs();
  const auto cancelled = [] { return std::unexpected(WorkspaceError::cancelled("Voice checking cancelled.")); };
  auto guard = client.lock_pipes(cancel);
  if (!guard) return cancelled();

  // `TRY` returns from this lambda rather than from the function, so each failure inside reaches
  // the kill below.
  const auto exchange = [&]() -> RequestResult<rs::VoiceDiarized> {
    TRY_VOID(client.ensure_running(*guard));
    rq::VoiceDiarize request{paths.diarizer_dir,       paths.diarizer_component, paths.diarizer_preset,
                             paths.voice_activity_dir, paths.compute_units,      passage.size(),
                             payload.bytes.size()};
    auto reply = TRY(client.request(*guard, request, payload.bytes));
    auto* diarized = std::get_if<rs::VoiceDiarized>(&reply);
    if (diarized == nullptr) return std::unexpected(exchange::fault("enrollment result differs from request"));
    return std::move(*diarized);
  };

  auto diarized = exchange();
  // The guard is tested even after a good reply, so a late cancel discards the result.
  if (!diarized || guard->cancelled()) {
    client.kill(*guard);
    if (guard->cancelled()) return cancelled();
    return std::unexpected(WorkspaceError::model_unavailable("Your voice passage could not be checked. Try again."));
  }
  // Scheduled before the turns are checked: the exchange itself succeeded, and an invalid timeline
  // fails the call without killing the worker.
  client.schedule_idle_shutdown_after(kLightIdleDelay);
  auto turns = checked_turns(std::move(diarized->speaker_turns), passage.size());
  if (!turns) {
    platform::log::error("talvorin-speech: invalid frame during enrollment: {}", turns.error().rule());
    return std::unexpected(WorkspaceError::model_unavailable("Your voice passage could not be checked. Try again."));
  }
  return EnrollmentTimeline{std::move(*turns), diarized->load_ms, diarized->diarize_ms};
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
