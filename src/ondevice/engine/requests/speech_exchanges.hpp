// Small speech exchanges other work builds on: the event relay of a final transcription run
// and the reply check of dictation requests. Both run inside an exchange that already holds
// the request lock, on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "domain/uuid.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

// A stage report, or a progress report with its completed fraction.
using TranscriptionEvent = std::variant<worker_codec::EngineStage, worker_codec::EngineProgress>;
worker_codec::ProgressCallback transcription_event_relay(std::function<void(const TranscriptionEvent&)> on_event);

enum class DictationOperation : std::uint8_t { Start = 0, Audio = 1, Flush = 2, Stop = 3 };

std::string_view dictation_failure_message(DictationOperation operation);

// Awaits the reply to one dictation request: a `dictationText` of this run's generation whose
// `stopped` flag is set exactly for a stop goes to `consume`, whose result is returned.
template <class Consume>
auto dictation_response(SidecarClient& client, PipesGuard& guard, std::string_view id, const domain::Uuid& generation,
                        DictationOperation operation, Consume&& consume)
    -> std::invoke_result_t<Consume&, std::vector<worker_codec::DictationDelta>&&> {
  auto reply = TRY(client.await(guard, id));
  if (auto* text = std::get_if<worker_codec::response::DictationText>(&reply)) {
    if (text->generation == generation.to_string() && text->stopped == (operation == DictationOperation::Stop)) {
      return consume(std::move(text->events));
    }
  } else if (std::holds_alternative<worker_codec::response::Error>(reply)) {
    return std::unexpected(WorkspaceError::model_unavailable(std::string(dictation_failure_message(operation))));
  }
  return std::unexpected(worker_codec::ProtocolError::fixed("dictation reply belongs to another run"));
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
