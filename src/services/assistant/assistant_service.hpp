// The one assistant of the process, behind every assistant command: it admits one request at a
// time (`begin`, then the request's body under `own_turn`), checks the workspace first for every
// operation (`access`), holds the private chats and the summaries of earlier conversation of
// the open workspace, and lets them all go when the workspace is locked or signed out
// (`release_workspace`).
//
// Lock order: `state_mutex_` before `summaries_mutex_`, the private chat store's own lock and
// the job manager's run registry; `tokenizer_mutex_` is never taken with another. Which member
// each lock guards is said where the members are declared. No lock is held while waiting for a
// turn to end. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/brief_records.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "services/assistant/grounding/tool_executor.hpp"
#include "services/assistant/lookup_deadline.hpp"
#include "services/assistant/private_chats.hpp"
#include "services/assistant/request_record.hpp"
#include "services/assistant/turn.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/knowledge/knowledge_service.hpp"
#include "services/language_model/language_model_tokenizer.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant {

inline constexpr std::string_view kAssistantUnavailable = "The assistant request stopped unexpectedly. Try again.";
inline constexpr std::string_view kAssistantBusy = "Stop the current assistant request before starting another.";
inline constexpr std::size_t kKeptHistorySummaries = 4;

// The summary of a chat's earlier conversation, reused by its later turns.
struct HistorySummary {
  std::string through_message_id;
  std::string text;
};

struct AssistantParts {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<ondevice::engine::ModelCoordinator> models;
  std::shared_ptr<workflow::jobs::JobManager> jobs;
  // The knowledge index the record search reads; none leaves the assistant without search.
  std::shared_ptr<knowledge::KnowledgeService> knowledge;
  // Opens the chat model's tokenizer in a model folder (the installed summary model's).
  language_model::LanguageModelTokenizerLoader tokenizer_loader;
  // The clock of a record lookup's deadline; none is the steady clock.
  LookupDeadlines lookup_deadlines;
  // Where a running request is recorded for the next start's notice; empty keeps no record.
  std::filesystem::path request_record;
};

class AssistantService : public std::enable_shared_from_this<AssistantService> {
 public:
  static std::shared_ptr<AssistantService> create(AssistantParts parts);
  AssistantService(const AssistantService&) = delete;
  AssistantService& operator=(const AssistantService&) = delete;

  // The workspace share every assistant operation holds while it works; a workspace closed and
  // opened again since the last look stops the running request and forgets the private state.
  Result<std::shared_ptr<vault::Vault::ReadGuard>> access();
  // Admits one request; a second one meanwhile is refused.
  Result<std::shared_ptr<Turn>> begin(std::string_view request_id);
  // Runs an admitted request's body; however it ends, the admission slot is emptied and the
  // turn finished.
  template <class Body>
  static auto own_turn(const std::shared_ptr<AssistantService>& service, std::shared_ptr<Turn> turn, Body&& body)
      -> decltype(body());
  // Stops the running request of the page's request id; false when none runs under it.
  bool cancel(std::string_view request_id);
  // Lock and sign-out: the running request is stopped and waited for, private chats and
  // summaries are forgotten.
  void release_workspace();

  // Records the running request until the hold goes (nothing when no record is kept); from a
  // blocking step only.
  RequestRecord::Hold keep_request(const RunningRequest& request) const;
  // The chat model's tokenizer, opened once; from a blocking step only.
  Result<std::shared_ptr<const language_model::LanguageModelTokenizer>> tokenizer();
  static WorkspaceError unavailable();

  const std::shared_ptr<vault::Vault>& vault() const { return vault_; }
  const std::shared_ptr<ondevice::engine::ModelCoordinator>& models() const { return models_; }
  IncognitoChatStore& private_chats() { return *private_chats_; }
  const grounding::ToolExecutor& tools() const { return tools_; }
  bool has_search() const { return has_search_; }
  const LookupDeadlines& lookup_deadlines() const { return lookup_deadlines_; }
  std::shared_ptr<Turn> active_turn() const;

  Result<std::optional<HistorySummary>> history_summary(std::string_view chat_id) const;
  // At most four chats are kept: a new one pushes out the smallest chat id.
  Status keep_history_summary(std::string_view chat_id, HistorySummary summary);
  std::size_t history_summary_count() const;

  // The chats of the assistant screen. Private chats live in memory only and are never listed.
  Result<std::vector<da::AssistantChatSummary>> list_chats();
  Result<std::optional<da::AssistantChatView>> get_chat(std::string_view chat_id);
  Result<da::AssistantChatSummary> create_chat(bool incognito);
  Result<bool> rename_chat(std::string_view chat_id, std::string_view title);
  Result<bool> delete_chat(std::string_view chat_id);
  // The worker forgets the deleted chat's cached prompt; a worker that does not answer is stopped.
  void release_chat_cache(std::string_view chat_id);
  Result<da::AssistantSettings> settings();
  Result<da::AssistantSettings> save_settings(std::int64_t expected_revision, da::AssistantScope scope);
  Result<da::AssistantCitationProof> citation_proof(da::AssistantCitationProofInput input);
  // A question or answer of a running request: in memory for a private chat (only while its
  // sources are current), else in the vault under the same check.
  Result<da::AssistantMessageView> save_message(const Turn& turn, da::AssistantMessageView message, bool incognito);
  // Takes back a question saved by a turn refused before any work, and puts its chat back as it
  // was; a workspace closed meanwhile keeps it.
  Status withdraw_question(const da::AssistantMessageView& question, const vault::assistant::ChatBefore& before,
                           bool incognito);
  // The settings and whether any active session exists, for the warm-up of the route's prompt.
  struct PrewarmRead {
    da::AssistantScope scope = da::AssistantScope::WorkspaceOnly;
    bool has_sessions = false;
  };
  Result<PrewarmRead> prewarm_read();
  // Loads the chat model with the prompt of the route the next question most likely takes,
  // only while the engine is idle; models not ready, or engine work waiting, leave it undone.
  Status prewarm();

  // One question answered in its chat; the body an admitted request runs under `own_turn`.
  using StreamSink = std::function<void(const da::AssistantStreamEvent&)>;
  static Result<da::AssistantMessageView> send_message(const std::shared_ptr<AssistantService>& service,
                                                       const std::shared_ptr<Turn>& turn, da::SendMessageInput input,
                                                       const StreamSink& chunk, const StreamSink& step);

  explicit AssistantService(AssistantParts parts);

 private:
  class Completion;
  void clear_private_state() noexcept;
  void complete(const std::shared_ptr<Turn>& turn) noexcept;

  // Set at construction and never replaced; each guards itself (the private chats under the
  // store's own reader-writer lock).
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> models_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::shared_ptr<IncognitoChatStore> private_chats_;
  grounding::ToolExecutor tools_;
  bool has_search_ = false;
  language_model::LanguageModelTokenizerLoader tokenizer_loader_;
  LookupDeadlines lookup_deadlines_;
  std::optional<RequestRecord> request_record_;

  // tokenizer_mutex_ guards the tokenizer, loaded once on first use (the load runs under it,
  // so two first questions load it once). Never taken with another lock.
  std::mutex tokenizer_mutex_;
  std::shared_ptr<const language_model::LanguageModelTokenizer> tokenizer_;

  // summaries_mutex_ guards the summaries of earlier conversation; taken after `state_mutex_`
  // when both are. A leaf.
  mutable std::mutex summaries_mutex_;
  std::map<std::string, HistorySummary, std::less<>> summaries_;

  // state_mutex_ guards the workspace generation last seen and the active-request slot; the
  // first lock of the order. A new request's admission runs under it, so the job manager's run
  // registry (and the vault's access gate) come after it.
  mutable std::mutex state_mutex_;
  std::uint64_t seen_generation_ = 0;
  std::shared_ptr<Turn> active_;
};

// Empties the slot (when it still holds this very turn) and finishes the turn, also when the
// service is already gone.
class AssistantService::Completion {
 public:
  Completion(std::weak_ptr<AssistantService> service, std::shared_ptr<Turn> turn)
      : service_(std::move(service)), turn_(std::move(turn)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (auto service = service_.lock()) {
      service->complete(turn_);
    } else {
      turn_->finish();
    }
  }

 private:
  std::weak_ptr<AssistantService> service_;
  std::shared_ptr<Turn> turn_;
};

template <class Body>
auto AssistantService::own_turn(const std::shared_ptr<AssistantService>& service, std::shared_ptr<Turn> turn,
                                Body&& body) -> decltype(body()) {
  Completion completion(service, std::move(turn));
  return body();
}

}  // namespace talvorin::services::assistant
