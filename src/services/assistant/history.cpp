#include "services/assistant/history.hpp"

#include <algorithm>

#include "domain/assistant_error.hpp"

namespace talvorin::services::assistant {
namespace {

WorkspaceError turn_too_large() {
  return WorkspaceError::validation(
      "This conversation contains a turn too large to retain. Start a new chat with a narrower question.");
}

Result<bool> fits(std::span<const ChatMessagePayload> messages, std::size_t budget, const PromptCounter& count) {
  if (messages.size() > kReplayedMessages) return false;
  return TRY(count.chat(messages, {})) <= budget;
}

}  // namespace

std::vector<ChatMessagePayload> history_messages(std::span<const da::AssistantMessageView> stored) {
  std::vector<da::AssistantCitation> citations;
  for (const auto& message : stored) {
    if (message.provenance)
      citations.insert(citations.end(), message.provenance->citation_targets.begin(),
                       message.provenance->citation_targets.end());
    citations.insert(citations.end(), message.citations.begin(), message.citations.end());
  }
  auto out = assemble_chat_messages("", std::nullopt, stored, "", {}, citations);
  out.erase(out.begin());
  return out;
}

Result<std::vector<ChatMessagePayload>> plan_history(std::span<const da::AssistantMessageView> stored,
                                                     std::size_t budget, const PromptCounter& count) {
  std::vector<da::AssistantMessageView> tail(stored.begin(), stored.end());
  auto rendered = history_messages(tail);
  if (rendered.empty() || TRY(fits(rendered, budget, count))) return rendered;
  for (auto& message : tail) {
    for (auto& result : message.tool_results) {
      result.content = std::string(kCollapsedToolEvidence);
      result.truncated = true;
    }
    rendered = history_messages(tail);
    if (TRY(fits(rendered, budget, count))) return rendered;
  }
  if (tail.size() == 1) return std::unexpected(turn_too_large());
  // The most recent conversation that fits is replayed from an exchange's start.
  for (std::size_t i = 1; i < tail.size(); ++i) {
    if (tail[i].role != da::AssistantRole::User) continue;
    auto kept = history_messages(std::span(tail).subspan(i));
    if (TRY(fits(kept, budget, count))) return kept;
  }
  return std::unexpected(turn_too_large());
}

Status bind_history(Turn& turn, std::span<const da::AssistantMessageView> stored) {
  auto& registry = turn.sources();
  for (const auto& message : stored) {
    if (!da::has_consistent_tool_records(message)) return domain::fail(domain::AssistantError::SourcesChanged);
    for (const auto& source : message.sources)
      TRY_VOID(registry.bind_snapshot(source.session_id, source.revision, source.uses_transcript));
    if (!message.provenance) continue;
    registry.raise_ceiling(message.provenance->source_ceiling);
    for (const auto& target : message.provenance->citation_targets) {
      const auto text =
          std::ranges::find(message.provenance->evidence, target.source_id, &da::AssistantEvidence::source_id);
      if (text == message.provenance->evidence.end()) continue;
      TRY_VOID(registry.remember_history(target, text->text));
    }
  }
  return {};
}

}  // namespace talvorin::services::assistant
