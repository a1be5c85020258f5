// The assistant's document workflows as requests: drafting a client document from a finalised
// note and preparing the brief before a client's next session. A request is admitted through
// the assistant's single request slot (`RequestAdmission`), runs on the caller's thread with its
// vault reads there, streams its preview and steps through the callbacks, and stores its result
// only at the end: a failed or stopped request leaves nothing behind. Several callers may call
// at once; the admission lets one through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/assistant/message_view.hpp"
#include "services/assistant/drafting/workflow_generation.hpp"
#include "services/assistant/grounding/tool_executor.hpp"
#include "services/jobs/job_manager.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant::drafting {

// The assistant's one request at a time. `hold` keeps the slot until it is dropped; `stop`
// is the request's cancellation (a lock, sign-out or the page's stop).
class RequestAdmission {
 public:
  struct Admitted {
    std::stop_token stop;
    std::shared_ptr<void> hold;
  };
  virtual ~RequestAdmission() = default;
  virtual Result<Admitted> begin(std::string_view request_id) = 0;
  // Whether a chat lives only in memory (drafts are made from saved chats only).
  virtual bool is_private_chat(std::string_view chat_id) const = 0;
};

// A slot of its own, for an application whose conversation service admits no document
// workflows yet: the request is a workspace run, so locking and sign-out stop it. Thread-safe.
class SingleRequestAdmission final : public RequestAdmission,
                                     public std::enable_shared_from_this<SingleRequestAdmission> {
 public:
  explicit SingleRequestAdmission(std::shared_ptr<jobs::JobManager> jobs) : jobs_(std::move(jobs)) {}
  Result<Admitted> begin(std::string_view request_id) override;
  bool is_private_chat(std::string_view) const override { return false; }
  // Stops the running request when it has this id; true when one was stopped.
  bool cancel(std::string_view request_id);

 private:
  std::shared_ptr<jobs::JobManager> jobs_;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::stop_source>> running_;
};

struct DraftingDependencies {
  std::shared_ptr<vault::Vault> vault;
  ChatEngine engine;
  // The summary model's token count, loaded on first use.
  std::function<Result<domain::assistant::grounding::TokenCounter>()> tokenizer;
  std::shared_ptr<RequestAdmission> admission;
  // Record search for a brief's recent mentions; none leaves them out.
  std::shared_ptr<const grounding::ToolExecutor> search;
};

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
