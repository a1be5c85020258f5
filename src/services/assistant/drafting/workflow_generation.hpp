// The grounded generation the drafting and preparation workflows share: a fixed system prompt,
// one user message and the supplied records as tool results, with only the final-answer tool
// offered, run through the assistant's generation with its one correction round. A supplied
// record is never cut: one that does not fit is refused. Runs on the request's own thread; the
// callbacks are called from it, never under a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/answer.hpp"
#include "domain/assistant/provenance.hpp"
#include "services/assistant/generation.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/turn.hpp"

namespace talvorin::services::assistant::drafting {

namespace da = domain::assistant;

using StreamCallback = StreamSink;

// What a workflow request shares with its steps: its turn, the chat its events name (none for a
// brief, whose chat does not exist yet) and the page callbacks.
struct WorkflowTurn {
  Turn& turn;
  std::optional<std::string> chat_id;
  StreamCallback chunk;
  StreamCallback step;

  // Dropped once the turn has stopped.
  void send_step(std::string text) const;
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

Result<WorkflowAnswer> workflow_generation(const WorkflowTurn& turn, const WorkflowPrompt& prompt,
                                           const ChatEngine& engine, const PromptCounter& count);

// The provenance of a stored workflow result: the generation's statistics, the turn's evidence
// and citation targets, and the final answer as stored.
da::AssistantProvenance workflow_provenance(const WorkflowTurn& turn, const WorkflowAnswer& answer);

// Runs of non-white-space.
std::size_t word_count(std::string_view text);

}  // namespace talvorin::services::assistant::drafting
