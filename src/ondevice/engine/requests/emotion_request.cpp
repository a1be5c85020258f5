/*
 * Scores token windows in two exchanges under one hold of the pipes: the worker loads the emotion
 * model, then receives the packed windows and returns a row of scores for each. A failure once the
 * pipes are held discards or kills the worker, and only a success schedules its idle shutdown.
 */
#include "ondevice/engine/requests/emotion_request.hpp"

#include <cmath>
#include <cstring>

#include "ondevice/engine/requests/exchange_support.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

namespace {

// The cast to unsigned keeps the bit pattern of negative values: 258 becomes 02 01 00 00 and -1
// becomes FF FF FF FF.
void append_le(std::vector<std::byte>& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((bits >> shift) & 0xFF));
}

// Per window: its 128 ids, then its 128 mask values, each a little-endian 32-bit integer.
std::vector<std::byte> window_payload(const std::vector<domain::mood::TokenWindow>& windows) {
  std::vector<std::byte> payload;
  // Eight bytes per position, four for the id and four for the mask, so two windows of 128
  // positions take 2,048 bytes.
  payload.reserve(windows.size() * domain::mood::kWindowPositions * 8);
  for (const auto& window : windows) {
    for (auto id : window.ids) append_le(payload, id);
    for (auto mask : window.mask) append_le(payload, mask);
  }
  return payload;
}

}  // namespace

Result<EmotionOutput> classify_emotion(SidecarClient& client, const worker_codec::EmotionPaths& paths,
                                       const std::vector<domain::mood::TokenWindow>& windows, std::stop_token cancel) {
  // Packed before the lock is requested, so the pipes are not held during the work.
  const auto payload = window_payload(windows);
  client.begin_request();
  auto guard = client.lock_pipes(cancel);
  const auto cancelled = [] { return std::unexpected(WorkspaceError::cancelled("Mood analysis cancelled.")); };
  if (!guard) return cancelled();
  const auto fail = [&](ExchangeOutcome outcome) -> Result<EmotionOutput> {
    if (guard->cancelled()) {
      client.kill(*guard);
      return cancelled();
    }
    return std::unexpected(client.discard_after(*guard, outcome, "classify"));
  };

  if (auto started = client.ensure_running(*guard); !started) return fail(std::move(started.error()));
  auto loaded = client.request(*guard, rq::LoadEmotion{paths});
  if (!loaded) return fail(std::move(loaded.error()));
  if (!std::holds_alternative<rs::EmotionLoaded>(*loaded)) {
    // A cancel that arrived during loading is reported as a cancellation, not as a model that
    // failed to load.
    if (guard->cancelled()) return fail(std::move(*loaded));
    client.kill(*guard);
    return std::unexpected(WorkspaceError::model_unavailable("The emotion model could not be loaded."));
  }
  auto scored = client.request(*guard, rq::ClassifyEmotion{windows.size(), payload.size()}, payload);
  if (!scored) return fail(std::move(scored.error()));
  auto* result = std::get_if<rs::EmotionResult>(&*scored);
  if (result == nullptr) return fail(std::move(*scored));
  // Rows are matched to windows by position alone, so a differing row count or a single NaN or
  // infinite score rejects the whole batch.
  const bool finite = std::ranges::all_of(result->logits, [](const auto& row) {
    return std::ranges::all_of(row, [](float score) { return std::isfinite(score); });
  });
  if (result->logits.size() != windows.size() || !finite) {
    return fail(RequestError(worker_codec::ProtocolError::fixed("emotion scores do not match the windows")));
  }
  // A cancel that lands after a good reply still drops the scores and kills the worker.
  if (guard->cancelled()) return fail(std::move(*scored));
  client.schedule_idle_shutdown_after(kLightIdleDelay);
  return EmotionOutput{std::move(result->logits)};
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
