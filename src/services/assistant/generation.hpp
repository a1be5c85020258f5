// One grounded generation of the assistant (answers, drafts and briefs): the request fitted,
// its progress published to the page as it streams (status steps and a stable preview of the
// answer), the outcome decided once the stream ends, and one correction round for a rejected
// grounded answer. Runs on the request's thread; the preview state is guarded by the run's own
// mutex, shared by the stream's callback and the outcome check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/answer.hpp"
#include "domain/assistant/provenance.hpp"
#include "ondevice/engine/requests/chat_request.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/turn.hpp"

namespace talvorin::services::assistant {

class AssistantService;

inline constexpr std::string_view kWaitingStep = "Waiting for local AI";
inline constexpr std::string_view kPreparingStep = "Preparing response";
inline constexpr std::string_view kReadingStep = "Reading context";
inline constexpr std::string_view kGeneratingStep = "Generating response";
inline constexpr std::string_view kRefiningStep = "Refining grounded response";

using StreamSink = std::function<void(const da::AssistantStreamEvent&)>;

struct GenerationRequest {
  std::vector<ChatMessagePayload> messages;
  std::vector<nlohmann::json> tools;
  bool grounded = false;       // the answer must come through the final-answer call
  bool final_only = false;     // lookups are closed
  bool client_reader = false;  // documents written for the client may address their reader
  bool workflow = false;       // a draft or brief: its own refusal when no sourced answer came
  std::optional<std::string> chat_id;
  // The clinician's question, when the generation answers one.
  std::string question;
  // Set for every answer generation, clear for the summary of earlier conversation.
  bool answer = true;
};

struct AcceptedGeneration {
  ondevice::engine::ChatGeneration generation;
  std::chrono::nanoseconds queue_wait{0};
  std::optional<da::AssistantFinalAnswer> final_answer;
};

// The engine seam: a chat generation on the model coordinator, streaming into `sink`.
using ChatEngine = std::function<Result<ondevice::engine::ChatResult>(
    const ondevice::engine::ChatInput&, std::stop_token, const ondevice::engine::ChatEventSink&)>;

// `corrections` counts the correction rounds made (the provenance's retries).
Result<AcceptedGeneration> generation_with_correction(const ChatEngine& engine, Turn& turn, GenerationRequest request,
                                                      const PromptCounter& count, const StreamSink& chunk,
                                                      const StreamSink& step, std::uint8_t& corrections);

// The percentage shown while the model reads its context.
std::string reading_progress_text(std::uint64_t done, std::uint64_t total);

// The generator's identity and the statistics of one generation, with the turn's citation
// targets and fresh evidence.
da::AssistantProvenance generation_provenance(const ondevice::worker_codec::response::ChatDone& done,
                                              std::chrono::nanoseconds queue_wait, std::uint64_t invalid_citations,
                                              const Turn& turn);

}  // namespace talvorin::services::assistant
