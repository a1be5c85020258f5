// The grounded generation the drafting and preparation workflows share: a fixed system prompt,
// one user message and the supplied records as tool results, with only the final-answer tool
// offered. The answer is streamed as a checked preview, judged once it is complete, and given a
// single correction round when its rejection names one. Runs on the request's own thread; the
// callbacks are called from it, never under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/answer.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/assistant/provenance.hpp"
#include "ondevice/engine/chat_request.hpp"
#include "services/assistant/grounding/turn_sources.hpp"

namespace talvorin::services::assistant::drafting {

namespace da = domain::assistant;

// The model behind the workflows: the coordinator's admitted chat in the application, a
// scripted worker in tests.
using ChatEngine = std::function<Result<ondevice::engine::ChatResult>(
    const ondevice::engine::ChatInput&, std::stop_token, const ondevice::engine::ChatEventSink&)>;
using StreamCallback = std::function<void(const da::AssistantStreamEvent&)>;

// What a workflow request shares with its steps: its records, identity and page callbacks.
struct WorkflowTurn {
  grounding::TurnSources& sources;
  std::string request_id;
  std::optional<std::string> chat_id;
  StreamCallback chunk;
  StreamCallback step;

  void send_step(std::string text) const;
  void send_chunk(std::string text, std::optional<da::AssistantAnswerPreview> preview) const;
};

struct WorkflowPrompt {
  std::string system;
  std::string user;
  std::vector<da::ToolResultRecord> tool_results;
  bool client_reader = false;
};

struct WorkflowAnswer {
  da::AssistantFinalAnswer answer;
  ondevice::engine::ChatResult generation;
  std::uint8_t corrective_retries = 0;
};

// A supplied record longer than a tool result may carry is refused, never cut.
Result<WorkflowAnswer> workflow_generation(const WorkflowTurn& turn, const WorkflowPrompt& prompt,
                                           const ChatEngine& engine);

// The provenance of a stored workflow result: the turn's evidence and citations, the final
// answer and the generation's statistics.
da::AssistantProvenance workflow_provenance(const WorkflowTurn& turn, const WorkflowAnswer& answer);

// Runs of non-white-space.
std::size_t word_count(std::string_view text);

}  // namespace talvorin::services::assistant::drafting
