// The assistant's document workflows as requests of `AssistantService`: drafting a client
// document from a finalised note and preparing the brief before a client's next session. A
// request is admitted through the assistant's single request slot, runs on the caller's thread
// with its vault reads there, streams its preview and steps through the callbacks, and stores
// its result only at the end: a failed or stopped request leaves nothing behind. Any thread;
// the admission lets one request through at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/assistant/message_view.hpp"
#include "services/assistant/assistant_service.hpp"
#include "services/assistant/drafting/workflow_generation.hpp"
#include "services/assistant/grounding/tool_executor.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant::drafting {

struct DraftingDependencies {
  // Admission, the turn, the tokenizer, private chats and record search.
  std::shared_ptr<AssistantService> assistant;
  // The model; by default the coordinator's admitted chat.
  ChatEngine engine;
};

// The coordinator's admitted, preemptable chat.
ChatEngine coordinator_engine(std::shared_ptr<ondevice::engine::ModelCoordinator> models);

class DraftingService {
 public:
  explicit DraftingService(DraftingDependencies dependencies) : deps_(std::move(dependencies)) {}

  Result<da::AssistantDraftRecord> generate_draft(const da::GenerateDraftInput& input, const StreamCallback& chunk,
                                                  const StreamCallback& step) const;
  // The new chat holding the brief, and the brief.
  Result<std::pair<da::AssistantChatSummary, da::AssistantMessageView>> prepare_session(
      const da::PrepareSessionInput& input, const StreamCallback& chunk, const StreamCallback& step) const;

 private:
  DraftingDependencies deps_;
};

}  // namespace talvorin::services::assistant::drafting
