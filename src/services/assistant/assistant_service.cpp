#include "services/assistant/assistant_service.hpp"

#include "core/secret/secret_bytes.hpp"
#include "ondevice/models/model_paths.hpp"

namespace talvorin::services::assistant {

std::shared_ptr<AssistantService> AssistantService::create(AssistantParts parts) {
  return std::make_shared<AssistantService>(std::move(parts));
}

AssistantService::AssistantService(AssistantParts parts)
    : vault_(parts.vault),
      models_(std::move(parts.models)),
      jobs_(std::move(parts.jobs)),
      private_chats_(std::make_shared<IncognitoChatStore>()),
      tools_(parts.knowledge ? grounding::ToolExecutor::with_search(parts.vault, parts.knowledge)
                             : grounding::ToolExecutor(parts.vault)),
      has_search_(parts.knowledge != nullptr),
      tokenizer_loader_(parts.tokenizer_loader
                            ? std::move(parts.tokenizer_loader)
                            : language_model::LanguageModelTokenizerLoader(language_model::load_model_tokenizer)),
      lookup_deadlines_(parts.lookup_deadlines ? std::move(parts.lookup_deadlines) : steady_deadlines()),
      seen_generation_(vault_->close_generation()) {
  if (!parts.request_record.empty()) request_record_.emplace(std::move(parts.request_record));
}

RequestRecord::Hold AssistantService::keep_request(const RunningRequest& request) const {
  if (!request_record_) return {};
  return request_record_->keep(request);
}

WorkspaceError AssistantService::unavailable() { return WorkspaceError::internal(std::string(kAssistantUnavailable)); }

void AssistantService::clear_private_state() noexcept {
  private_chats_->clear();
  std::map<std::string, HistorySummary, std::less<>> dropped;
  {
    std::lock_guard lock(summaries_mutex_);
    dropped.swap(summaries_);
  }
  for (auto& [id, summary] : dropped) core::secret::wipe(summary.text);
}

Result<std::shared_ptr<vault::Vault::ReadGuard>> AssistantService::access() {
  auto guard = std::make_shared<vault::Vault::ReadGuard>(TRY(vault_->try_access()));
  std::lock_guard lock(state_mutex_);
  if (const auto generation = vault_->close_generation(); generation != seen_generation_) {
    // Only the request is stopped here: its own completion empties the slot.
    if (active_) active_->cancel();
    clear_private_state();
    seen_generation_ = generation;
  }
  return guard;
}

Result<std::shared_ptr<Turn>> AssistantService::begin(std::string_view request_id) {
  auto guard = TRY(access());
  std::lock_guard lock(state_mutex_);
  if (active_) return std::unexpected(WorkspaceError::conflict(std::string(kAssistantBusy)));
  auto turn = TRY(Turn::create(vault_, jobs_, request_id));
  active_ = turn;
  return turn;
}

void AssistantService::complete(const std::shared_ptr<Turn>& turn) noexcept {
  {
    std::lock_guard lock(state_mutex_);
    if (active_ == turn) active_.reset();
  }
  turn->finish();
}

std::shared_ptr<Turn> AssistantService::active_turn() const {
  std::lock_guard lock(state_mutex_);
  return active_;
}

bool AssistantService::cancel(std::string_view request_id) {
  auto turn = active_turn();
  if (!turn || turn->request_id() != request_id) return false;
  turn->cancel();
  return true;
}

void AssistantService::release_workspace() {
  if (auto turn = active_turn()) {
    turn->cancel();
    turn->wait_finished();
  }
  if (has_search_) tools_.release_workspace();
  clear_private_state();
}

Result<std::shared_ptr<const language_model::LanguageModelTokenizer>> AssistantService::tokenizer() {
  std::lock_guard lock(tokenizer_mutex_);
  if (tokenizer_) return tokenizer_;
  auto opened = TRY(tokenizer_loader_(ondevice::models::language_model_directory(models_->state().models_folder())));
  tokenizer_ = opened;
  return opened;
}

Result<std::optional<HistorySummary>> AssistantService::history_summary(std::string_view chat_id) const {
  std::lock_guard lock(summaries_mutex_);
  const auto found = summaries_.find(chat_id);
  if (found == summaries_.end()) return std::optional<HistorySummary>{};
  return std::optional<HistorySummary>{found->second};
}

Status AssistantService::keep_history_summary(std::string_view chat_id, HistorySummary summary) {
  std::lock_guard lock(summaries_mutex_);
  if (auto held = summaries_.find(chat_id); held != summaries_.end()) {
    core::secret::wipe(held->second.text);
    held->second = std::move(summary);
    return {};
  }
  if (summaries_.size() >= kKeptHistorySummaries) {
    core::secret::wipe(summaries_.begin()->second.text);
    summaries_.erase(summaries_.begin());
  }
  summaries_.emplace(std::string(chat_id), std::move(summary));
  return {};
}

std::size_t AssistantService::history_summary_count() const {
  std::lock_guard lock(summaries_mutex_);
  return summaries_.size();
}

}  // namespace talvorin::services::assistant
